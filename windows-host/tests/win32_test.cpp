// The host's Win32 pieces against the real Win32 API (under Wine here).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "windows-host/core/config_handler.h"
#include "windows-host/win32/console.h"
#include "windows-host/win32/registry_reader.h"
#include "windows-host/win32/text.h"
#include "windows-host/win32/title_bar.h"
#include "windows-host/win32/win32_api.h"
#include "windows-host/win32/win32_window.h"

namespace vl::winhost {
namespace {

// Calls the host's Win32 code inside the test process and compares the results with real windows,
// the real registry and the built Vantorelwick.exe, which is expected beside the test program and
// is read, not run. Where a system answer has to be controlled or counted, a fixture replaces an
// entry of the function table behind Api(), and SeamTest puts the whole table back afterwards. The
// replacements are plain function pointers without an object, so what they record lives in static
// members that SetUp resets. Registry fixtures delete what they touch.
std::wstring programFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}
std::wstring hostExe() {
  return programFolder() + L"\\Vantorelwick.exe";
}

// Restores the real Win32 table after each test that swaps entries.
class SeamTest : public ::testing::Test {
 protected:
  // A derived TearDown has to call this one, as TitleBarTest does, or its replacement stays in
  // place for the next case.
  void TearDown() override { Api() = RealWin32Api(); }
};

TEST(ToUtf8Test, ConvertsStrictlyAndCutsAt32767Units) {
  EXPECT_EQ(ToUtf8(nullptr), "");
  EXPECT_EQ(ToUtf8(L""), "");
  // The emoji is a surrogate pair in UTF-16 and must come out as one four-byte sequence.
  EXPECT_EQ(ToUtf8(L"http://h\u00FC:1/\U0001F600"), "http://h\xC3\xBC:1/\xF0\x9F\x98\x80");
  // A lone surrogate empties the whole result; the valid letters around it are not kept.
  EXPECT_EQ(ToUtf8(L"a\xD800z"), "");
  EXPECT_EQ(ToUtf8(L"\xDC00"), "");
  // An 'x' is one unit and one byte, so the cut after 32767 units shows directly in the length.
  const std::wstring longer(40000, L'x');
  EXPECT_EQ(ToUtf8(longer.c_str()), std::string(32767, 'x'));
}

TEST(CommandLineTest, SplitsAfterTheProgramName) {
  // The quoted program name contains a space and must still count as one item, and the empty "" at
  // the end must survive as an argument.
  EXPECT_EQ(SplitCommandLine(LR"("C:\Program Files\V\Vantorelwick.exe" one "two three" "")"),
            (std::vector<std::string>{"one", "two three", ""}));
  // An argument that cannot be converted becomes empty but keeps its place, so those after it do
  // not move up.
  EXPECT_EQ(SplitCommandLine(L"Vantorelwick.exe a\xD800 \u00E9"),
            (std::vector<std::string>{"", "\xC3\xA9"}));
  EXPECT_EQ(SplitCommandLine(L"Vantorelwick.exe"), std::vector<std::string>{});
  // This very process: the arguments its main was given, the program's name left out.
  const std::vector<std::string> argv = ::testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(CommandLineArguments(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// The configuration handler over the real registry of the prefix.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Removes the whole key in both hives, before a case as well as after it, so each starts with no
  // value. The machine hive can be written only by a user with the rights to it.
  static void clear() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vantorelwick");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Vantorelwick");
  }
  static void set(HKEY hive, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueW(hive, L"Software\\Vantorelwick", L"QuorlaneURL", type, data, size),
              ERROR_SUCCESS);
  }
  // The byte count includes the terminator: 8191 characters are stored as 8192 * 2 = 16384 bytes.
  static void setText(HKEY hive, DWORD type, const std::wstring& s) {
    set(hive, type, s.c_str(), static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)));
  }

  // Writes the answer through a reference, so the MethodAnswer has to outlive this object.
  struct Result final : MethodResult {
    explicit Result(MethodAnswer& out) : out_(out) {}
    void Success(Value v) override { out_ = std::move(v); }
    void Error(MethodError e) override { out_ = std::move(e); }
    void NotImplemented() override { out_ = vl::winhost::NotImplemented{}; }
    MethodAnswer& out_;
  };
  static MethodAnswer ask() {
    // Starts as an error of its own, so a handler that never answers is not mistaken for one that
    // answers null.
    MethodAnswer out = MethodError{"unanswered", "", {}};
    Win32RegistryReader reader;
    HandleConfigCall({"getQuorlaneURL", Value()}, std::make_unique<Result>(out), reader,
                     ToUtf8Char16);
    return out;
  }
};

TEST_F(RegistryTest, ReadsOnlyTheUsersStringValue) {
  EXPECT_EQ(ask(), MethodAnswer(Value()));
  // With the user's value missing, one in the machine hive must not step in.
  setText(HKEY_LOCAL_MACHINE, REG_SZ, L"http://machine:1");
  EXPECT_EQ(ask(), MethodAnswer(Value()));

  setText(HKEY_CURRENT_USER, REG_SZ, L"https://q\u00FC:8080");
  EXPECT_EQ(ask(), MethodAnswer(Value("https://q\xC3\xBC:8080")));
  // An empty value is empty text, not null. The broken surrogate below also gives empty text,
  // because the conversion rejects the whole string.
  setText(HKEY_CURRENT_USER, REG_SZ, L"");
  EXPECT_EQ(ask(), MethodAnswer(Value("")));
  setText(HKEY_CURRENT_USER, REG_SZ, L"http://h\xDC00");
  EXPECT_EQ(ask(), MethodAnswer(Value("")));
  // The longest text that is accepted: with its terminator it fills 8192 units. One character more
  // gives null rather than a shortened address.
  setText(HKEY_CURRENT_USER, REG_SZ, std::wstring(8191, L'u'));
  EXPECT_EQ(ask(), MethodAnswer(Value(std::string(8191, 'u'))));
  setText(HKEY_CURRENT_USER, REG_SZ, std::wstring(8192, L'u'));
  EXPECT_EQ(ask(), MethodAnswer(Value()));

  const DWORD dword = 1;
  set(HKEY_CURRENT_USER, REG_DWORD, &dword, sizeof(dword));
  EXPECT_EQ(ask(), MethodAnswer(Value()));
  set(HKEY_CURRENT_USER, REG_BINARY, L"http://b", 16);
  EXPECT_EQ(ask(), MethodAnswer(Value()));
  // RRF_RT_REG_SZ without RRF_NOEXPAND takes REG_EXPAND_SZ too, expanded.
  setText(HKEY_CURRENT_USER, REG_EXPAND_SZ, L"%SystemDrive%\\q");
  // Expects the system drive to be C:, as it is in a Wine prefix.
  EXPECT_EQ(ask(), MethodAnswer(Value("C:\\q")));
}

// The dark-title-bar attribute as the user's setting asks, through the seam.
class TitleBarTest : public SeamTest {
 protected:
  static constexpr wchar_t kKey[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  struct Call {
    DWORD attribute;
    BOOL value;
    DWORD size;
  };
  static inline std::vector<Call> calls;
  // Copies the value during the call, because the pointer belongs to the caller and may refer to a
  // local variable.
  static HRESULT WINAPI record(HWND, DWORD attribute, LPCVOID value, DWORD size) {
    calls.push_back({attribute, *static_cast<const BOOL*>(value), size});
    return S_OK;
  }
  void SetUp() override {
    calls.clear();
    Api().DwmSetWindowAttribute = record;
    // A plain STATIC window does not run the host's window code, so the calls recorded come from
    // what a test does itself.
    window_ = CreateWindowExW(0, L"STATIC", L"t", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                              nullptr, nullptr, nullptr);
  }
  // The window and the registry value are removed before the base class restores the table.
  void TearDown() override {
    DestroyWindow(window_);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
    SeamTest::TearDown();
  }
  HWND window_ = nullptr;
};

TEST_F(TitleBarTest, FollowsAppsUseLightTheme) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
  ApplyTitleBarTheme(window_);
  EXPECT_TRUE(calls.empty()) << "untouched without the value";
  // The text "0" with its terminator takes 4 bytes, the size of a DWORD, so only a check of the
  // type can turn it away.
  RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_SZ, L"0", 4);
  ApplyTitleBarTheme(window_);
  EXPECT_TRUE(calls.empty()) << "untouched for a value that is not a DWORD";
  // 0 asks for a dark title bar (TRUE); 1 and 2 both give FALSE, so anything but zero counts as
  // light.
  for (DWORD light : {0u, 1u, 2u}) {
    calls.clear();
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &light,
                    sizeof(light));
    ApplyTitleBarTheme(window_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].attribute, 20u);
    EXPECT_EQ(calls[0].value, light == 0 ? TRUE : FALSE) << light;
    EXPECT_EQ(calls[0].size, 4u);
  }
}

// A window follows a switch of the colour mode while it runs.
TEST_F(TitleBarTest, ReappliedOnColorizationChange) {
  DWORD light = 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &light, sizeof(light));
  // Creating the window applies the theme once, here as light. Starting from light makes the later
  // switch visible as a different value and not just as a second call.
  Win32Window w;
  ASSERT_TRUE(w.Create(L"t", {10, 10}, {200, 100}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value, FALSE);
  light = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &light, sizeof(light));
  // The window belongs to this thread, so SendMessageW runs its procedure before returning and the
  // second call is already recorded.
  SendMessageW(w.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].value, TRUE);
}

class ConsoleTest : public SeamTest {
 protected:
  // Static, so that the lambdas below can read them without a capture; one with a capture would
  // not convert to a function pointer.
  static inline BOOL attach = FALSE, debugger = FALSE;
  static inline int allocs = 0;
  void SetUp() override {
    allocs = 0;
    // Succeeds only for the parent's console, so code that tried to attach to another process
    // would get FALSE.
    Api().AttachConsole = [](DWORD who) -> BOOL { return who == ATTACH_PARENT_PROCESS && attach; };
    Api().IsDebuggerPresent = []() -> BOOL { return debugger; };
    Api().AllocConsole = []() -> BOOL {
      ++allocs;
      return FALSE;  // as if it failed: nothing further happens
    };
  }
};

TEST_F(ConsoleTest, OpensANewConsoleOnlyUnderADebuggerWithoutParentConsole) {
  // Branch 0 means attached, 1 that a debugger led to a new console, 2 that neither applied. The
  // second row shows the parent's console winning over the debugger, and the third is the only one
  // that allocates.
  struct Case {
    BOOL attach, debugger;
    int branch, allocs;
  } cases[] = {{TRUE, FALSE, 0, 0}, {TRUE, TRUE, 0, 0}, {FALSE, TRUE, 1, 1}, {FALSE, FALSE, 2, 0}};
  for (const auto& c : cases) {
    attach = c.attach;
    debugger = c.debugger;
    allocs = 0;
    EXPECT_EQ(AttachOrOpenConsole(), c.branch) << c.attach << c.debugger;
    EXPECT_EQ(allocs, c.allocs);
  }
}

class WindowClassTest : public SeamTest {
 protected:
  static inline int unregisters = 0;
  void SetUp() override {
    unregisters = 0;
    // Counts the call and passes it on to the real function, so the class really is unregistered.
    Api().UnregisterClassW = [](LPCWSTR name, HINSTANCE module) -> BOOL {
      ++unregisters;
      return RealWin32Api().UnregisterClassW(name, module);
    };
  }
};

TEST_F(WindowClassTest, UnregistersWithTheLastWindowObject) {
  {
    // The inner block destroys both windows before the final checks, which need the count to have
    // dropped to zero.
    Win32Window a, b;
    ASSERT_TRUE(a.Create(L"a", {10, 10}, {200, 100}));
    ASSERT_TRUE(b.Create(L"b", {10, 10}, {200, 100}));
    EXPECT_FALSE(IsWindowVisible(a.GetHandle())) << "created hidden";
    wchar_t title[8] = {};
    GetWindowTextW(b.GetHandle(), title, 8);
    EXPECT_STREQ(title, L"b");
    // Creating again on the same object must neither count it twice nor let the class go while the
    // old window is replaced: the count stays 2 and unregisters 0.
    ASSERT_TRUE(a.Create(L"a2", {10, 10}, {200, 100})) << "again on the same object";
    EXPECT_EQ(Win32Window::LiveWindows(), 2);
    EXPECT_TRUE(Win32Window::ClassRegistered());
    EXPECT_EQ(unregisters, 0);
  }
  EXPECT_EQ(Win32Window::LiveWindows(), 0);
  EXPECT_FALSE(Win32Window::ClassRegistered());
  EXPECT_EQ(unregisters, 1);
}

// The program file's resources and header, read back.
class ResourcesTest : public ::testing::Test {
 protected:
  static std::wstring versionText(const std::vector<char>& info, const wchar_t* name) {
    void* p = nullptr;
    UINT n = 0;
    // The block name joins language and code page in hex: 0409 and 04e4, which is 1252 in decimal.
    // They are the same pair the Translation entry is checked for below.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &p, &n) || n == 0) return L"<missing>";
    return static_cast<const wchar_t*>(p);
  }
};

TEST_F(ResourcesTest, VersionIconAndManifest) {
  DWORD ignored = 0;
  // The size query comes first to allocate the buffer. The pointers that VerQueryValueW returns
  // lie inside that buffer, so info has to outlive them.
  const DWORD size = GetFileVersionInfoSizeW(hostExe().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(hostExe().c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  EXPECT_EQ(versionText(info, L"FileVersion"), L"1.0.0+1");
  EXPECT_EQ(versionText(info, L"ProductVersion"), L"1.0.0+1");
  for (const wchar_t* name : {L"FileDescription", L"InternalName", L"ProductName"})
    EXPECT_EQ(versionText(info, name), L"Vantorelwick") << name;
  EXPECT_EQ(versionText(info, L"OriginalFilename"), L"Vantorelwick.exe");
  // For these two only presence is required; their wording is left open.
  EXPECT_NE(versionText(info, L"CompanyName"), L"<missing>");
  EXPECT_NE(versionText(info, L"LegalCopyright"), L"<missing>");
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &n));
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1252);

  // Maps the file as data, so its resources can be read without running any of its code.
  HMODULE module = LoadLibraryExW(hostExe().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(module);
  HRSRC group =
      FindResourceW(module, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_TRUE(group);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
  ASSERT_TRUE(dir);
  // The group begins with a 6-byte header whose last word is the number of images. Entries of 14
  // bytes follow, so the second one starts at 6 + 14 = 20.
  const WORD count = *reinterpret_cast<const WORD*>(dir + 4);
  ASSERT_EQ(count, 6);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const BYTE* e = dir + 6 + 14 * i;  // GRPICONDIRENTRY
    EXPECT_EQ(e[0], e[1]) << "square";
    EXPECT_EQ(*reinterpret_cast<const WORD*>(e + 6), 32) << "32-bit colour";
    // The width is a single byte and cannot hold 256, so the format writes 0 for that size.
    sizes.push_back(e[0] == 0 ? 256 : e[0]);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));

  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_TRUE(manifest);
  // Resource data carries no terminator, so the length comes from SizeofResource.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                         SizeofResource(module, manifest));
  // Looks for the settings that matter instead of comparing the whole manifest, so its layout may
  // change freely.
  for (const char* part : {R"(level="asInvoker")", R"(uiAccess="false")", ">PerMonitorV2<",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  FreeLibrary(module);
}

TEST_F(ResourcesTest, GuiSubsystem) {
  std::vector<char> file;
  if (FILE* f = _wfopen(hostExe().c_str(), L"rb")) {
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
    fclose(f);
  }
  // The headers are read in place from the buffer, so each length check has to come before the
  // read it covers: first the DOS header, then the NT headers at the offset it names.
  ASSERT_GT(file.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  ASSERT_LT(static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), file.size());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  // Windows opens no console for a program of this subsystem, which is why the host attaches to
  // one or opens one itself.
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace vl::winhost
