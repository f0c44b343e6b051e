// The real program, engine, plug-in and app stand-in together: each case installs them into a
// folder of its own, starts Vantorelwick.exe from another working directory and watches its
// window from outside, reading what the stand-in recorded.
#include <windows.h>
// after windows.h, which it needs
#include <wincred.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kClassName[] = L"VANTORELWICK_HOST_WINDOW";

// Folder of the test program itself; HostRun expects the built program and its data folder there.
std::wstring programFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// Calls done repeatedly, 50 ms apart, so it must stand being called many times.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

std::wstring wide(const std::string& s) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so the buffer suffices; the returned
  // count then trims it. The two bytes C3 BC, for example, become one unit.
  std::wstring w(s.size() * 2 + 1, L'\0');
  w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                               static_cast<int>(w.size())));
  return w;
}

// "Z:" and the path with backslashes: Wine's drive for the Linux root.
std::wstring fromUnixPath(const std::string& p) {
  std::wstring w = L"Z:" + wide(p);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

struct Registry {
  // Deleting first makes nullopt mean "no value", whereas an empty string is written as a value
  // that exists and is empty. The cases expect different answers for the two.
  static void setUrl(const std::optional<std::wstring>& url) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Vantorelwick", L"QuorlaneURL");
    // The size is in bytes and includes the terminator, so an empty string is stored as 2 bytes.
    if (url)
      RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Vantorelwick", L"QuorlaneURL", REG_SZ,
                      url->c_str(), static_cast<DWORD>((url->size() + 1) * sizeof(wchar_t)));
  }
  // Sets the user's DPI, where 96 stands for 100 % and 144 for 150 %; nullopt goes back to the
  // system's default.
  static void setLogPixels(std::optional<DWORD> dpi) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels");
    if (dpi)
      RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &*dpi,
                      sizeof(DWORD));
  }
};

// One installed copy of the program and one run of it.
class HostRun {
 public:
  explicit HostRun(const std::wstring& name, bool with_app = true) {
    dir_ = programFolder() + L"\\e2e-" + name;
    const std::wstring src = programFolder();
    // Parents come first because CreateDirectoryW makes one level at a time. The results are
    // ignored, as the folders may remain from an earlier test run.
    CreateDirectoryW(dir_.c_str(), nullptr);
    CreateDirectoryW((dir_ + L"\\data").c_str(), nullptr);
    CreateDirectoryW((dir_ + L"\\data\\assets").c_str(), nullptr);
    for (const wchar_t* f :
         {L"Vantorelwick.exe", L"vl_engine.dll", L"vl_secure_storage.dll", L"data\\icudtl.dat"})
      CopyFileW((src + L"\\" + f).c_str(), (dir_ + L"\\" + f).c_str(), FALSE);
    const std::wstring app = dir_ + L"\\data\\app.so";
    // The folder is reused between test runs, so a case without the app has to remove a copy that
    // may already lie there.
    if (with_app)
      CopyFileW((src + L"\\data\\app.so").c_str(), app.c_str(), FALSE);
    else
      DeleteFileW(app.c_str());
    // The working directory holds a data\app.so that is no DLL at all: it must never be loaded.
    cwd_ = dir_ + L"-cwd";
    CreateDirectoryW(cwd_.c_str(), nullptr);
    CreateDirectoryW((cwd_ + L"\\data").c_str(), nullptr);
    if (FILE* f = _wfopen((cwd_ + L"\\data\\app.so").c_str(), L"wb")) {
      std::fputs("not a library", f);
      std::fclose(f);
    }
    probe_ = dir_ + L"\\probe.txt";
    // A record left by an earlier run would satisfy the polling before the new program has written
    // anything.
    DeleteFileW(probe_.c_str());
  }
  ~HostRun() {
    // The handle is still set only if Exit did not collect the process, for instance after a
    // failed assertion. Ending the program here keeps it from holding its files and window into
    // the next case.
    if (process_) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
  }

  void Start(const std::wstring& args, std::map<std::wstring, std::wstring> env = {},
             WORD show = SW_SHOWDEFAULT) {
    env[L"VL_STUB_PROBE"] = probe_;
    // The child inherits this process's environment, so the variables are set just for the launch
    // and removed after it; otherwise the next run would see them too.
    for (const auto& [k, v] : env) SetEnvironmentVariableW(k.c_str(), v.c_str());
    // The quotes keep a path with spaces together as the program name. CreateProcessW may write
    // into the command line, hence the modifiable string.
    std::wstring line = L"\"" + dir_ + L"\\Vantorelwick.exe\" " + args;
    STARTUPINFOW si{sizeof(si)};
    if (show != SW_SHOWDEFAULT) {
      si.dwFlags = STARTF_USESHOWWINDOW;
      si.wShowWindow = show;
    }
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               cwd_.c_str(), &si, &pi));
    for (const auto& [k, v] : env) SetEnvironmentVariableW(k.c_str(), nullptr);
    // The thread handle is not needed. The process handle stays with this object until Exit or the
    // destructor closes it.
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
  }

  // The program's top-level window, if it has one yet.
  HWND Window() const {
    struct Search {
      DWORD pid;
      HWND found;
    } s{pid_, nullptr};
    // EnumWindows reports hidden windows as well, so this can find the window before its first
    // frame; callers test visibility themselves. Returning FALSE ends the search at the first
    // match.
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          wchar_t cls[64] = {};
          GetClassNameW(w, cls, 64);
          if (pid == s->pid && std::wstring(cls) == kClassName) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  std::map<std::string, std::string> Probe() const {
    std::map<std::string, std::string> out;
    if (FILE* f = _wfopen(probe_.c_str(), L"rb")) {
      char line[20000];
      while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        auto eq = l.find('=');
        if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
      }
      std::fclose(f);
    }
    return out;
  }
  std::string ProbeValue(const std::string& key) const {
    auto p = Probe();
    auto it = p.find(key);
    // The marker tells a key not recorded yet from one recorded with an empty value.
    return it == p.end() ? "<unset>" : it->second;
  }

  // Waits for the exit; nothing if it is still running at the deadline.
  std::optional<DWORD> Exit(DWORD ms = 30000) {
    // On a timeout the handle is kept, so the destructor can still end the process. After a
    // successful wait it is closed and cleared, so a run is collected once.
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return code;
  }
  std::optional<DWORD> Close() {
    // Posting returns at once even if the program hangs, which leaves the time limit to Exit.
    // Without a window this simply waits for the exit.
    if (HWND w = Window()) PostMessageW(w, WM_CLOSE, 0, 0);
    return Exit();
  }
  bool Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

 private:
  std::wstring dir_, cwd_, probe_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// Outer position and size, as "x,y wxh".
std::string placement(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// The content window covers the whole client area.
void expectChildFills(HWND w) {
  HWND child = GetWindow(w, GW_CHILD);
  ASSERT_TRUE(child);
  RECT client{}, c{};
  GetClientRect(w, &client);
  GetWindowRect(child, &c);
  // Treats the rectangle as two points and moves them from screen to client coordinates, so a
  // child that fills the area starts at 0,0.
  MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&c), 2);
  EXPECT_EQ(c.left, 0);
  EXPECT_EQ(c.top, 0);
  EXPECT_EQ(c.right, client.right);
  EXPECT_EQ(c.bottom, client.bottom);
}

// WM_DPICHANGED carries a pointer: the rectangle is placed at one address in both processes,
// so it reads right whether or not the message is marshalled.
void sendDpiChanged(HANDLE process, HWND w, RECT suggested) {
  void* remote = VirtualAllocEx(process, nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr));
  // Asks for the same address in this process. It yields null if that range is taken, and the
  // message is then sent with the remote copy alone.
  void* local = VirtualAlloc(remote, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (local) *static_cast<RECT*>(local) = suggested;
  // 144 is the new DPI for both axes. SendMessageW returns after the window has handled the
  // message, so the memory can be freed and the caller can check the placement right away.
  SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(remote));
  if (local) VirtualFree(local, 0, MEM_RELEASE);
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
}

// Asks for just the rights that VirtualAllocEx, VirtualFreeEx and WriteProcessMemory need; the
// caller closes the handle.
HANDLE processOf(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, pid);
}

class HostTest : public ::testing::Test {
 protected:
  // A test program that was aborted never reached TearDown, so leftovers are cleared here too.
  // Without the delete, an old token would break the expectation that the first read finds none.
  void SetUp() override {
    Registry::setLogPixels(std::nullopt);
    CredDeleteW(L"Vantorelwick/auth_token", CRED_TYPE_GENERIC, 0);
  }
  void TearDown() override {
    Registry::setUrl(std::nullopt);
    Registry::setLogPixels(std::nullopt);
  }
};

TEST_F(HostTest, WindowChannelsAndStorageEndToEnd) {
  Registry::setUrl(L"http://quorlane.example:8080");
  std::map<std::wstring, std::wstring> env{{L"VL_STUB_WRITE_TOKEN", L"token-from-run-1"}};
  const char* shots = std::getenv("VL_SCREENSHOT_DIR");
  std::wstring shot;
  if (shots) {
    CreateDirectoryW(fromUnixPath(shots).c_str(), nullptr);
    shot = fromUnixPath(std::string(shots) + "/windows-host.png");
    DeleteFileW(shot.c_str());
    env[L"VL_STUB_SCREENSHOT"] = shot;
  }
  HostRun run(L"main");
  // Started minimised by its launcher; two arguments, one with a space and a non-ASCII letter.
  run.Start(L"alpha \"two words \u00FC\"", env, SW_SHOWMINIMIZED);
  ASSERT_TRUE(waitFor([&] { return run.Window() != nullptr; })) << "no window";
  HWND w = run.Window();
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(w) != 0; })) << "never shown";
  EXPECT_EQ(run.ProbeValue("visible_at_first_frame"), "0") << "hidden until the first frame";
  EXPECT_FALSE(IsIconic(w)) << "opens normal although asked to start minimised";

  wchar_t title[64] = {};
  GetWindowTextW(w, title, 64);
  EXPECT_STREQ(title, L"Vantorelwick");
  // Position and size at 96 DPI; EmptyValueAndHighDpi expects the same numbers times 1.5.
  EXPECT_EQ(placement(w), "10,10 1280x720");
  expectChildFills(w);

  // The picture is requested only with VL_SCREENSHOT_DIR set; otherwise the key would never appear
  // and the wait would run out.
  if (shots) {
    EXPECT_TRUE(waitFor([&] { return run.ProbeValue("screenshot") == "ok"; }));
  }
  EXPECT_EQ(run.ProbeValue("url"), "text:http://quorlane.example:8080");
  EXPECT_EQ(run.ProbeValue("argc"), "2");
  EXPECT_EQ(run.ProbeValue("arg0"), "alpha");
  EXPECT_EQ(run.ProbeValue("arg1"), "two words \xC3\xBC");
  EXPECT_EQ(run.ProbeValue("token"), "null");
  EXPECT_EQ(run.ProbeValue("token_write"), "null");

  // The suggested rectangle of a DPI change is taken, and the content follows.
  HANDLE process = processOf(w);
  ASSERT_TRUE(process);
  sendDpiChanged(process, w, RECT{40, 30, 40 + 1600, 30 + 900});
  CloseHandle(process);
  EXPECT_EQ(placement(w), "40,30 1600x900");
  expectChildFills(w);

  SendMessageW(w, WM_FONTCHANGE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return run.ProbeValue("font_reloads") == "1"; }, 10s));

  EXPECT_EQ(run.Close(), std::optional<DWORD>(0));
  EXPECT_EQ(run.ProbeValue("stopped"), "1");

  // The next run reads the token back; the URL is gone now.
  Registry::setUrl(std::nullopt);
  // The second run has a folder of its own, so the token can reach it only through the user's
  // credential store.
  HostRun again(L"again");
  again.Start(L"");
  // The record says "0" from the start until the first frame, so both that and a missing file mean
  // "not yet".
  ASSERT_TRUE(waitFor([&] {
    return again.ProbeValue("frames") != "0" && again.ProbeValue("frames") != "<unset>";
  }));
  EXPECT_EQ(again.ProbeValue("token"), "text:token-from-run-1");
  EXPECT_EQ(again.ProbeValue("url"), "null");
  EXPECT_EQ(again.ProbeValue("argc"), "0");
  EXPECT_EQ(again.Close(), std::optional<DWORD>(0));
}

TEST_F(HostTest, EmptyValueAndHighDpi) {
  Registry::setUrl(L"");
  Registry::setLogPixels(144);
  HostRun run(L"dpi");
  run.Start(L"");
  ASSERT_TRUE(waitFor([&] { return run.Window() && IsWindowVisible(run.Window()); }));
  // 144 / 96 = 1.5, so 10,10 becomes 15,15 and 1280x720 becomes 1920x1080.
  EXPECT_EQ(placement(run.Window()), "15,15 1920x1080");
  expectChildFills(run.Window());
  // An empty registry value arrives as empty text; a missing one gives "null", as the second run
  // above shows.
  EXPECT_EQ(run.ProbeValue("url"), "text:");
  EXPECT_EQ(run.Close(), std::optional<DWORD>(0));
}

TEST_F(HostTest, StaysHiddenWhileNoFrameIsDrawn) {
  HostRun run(L"nopaint");
  run.Start(L"", {{L"VL_STUB_MODE", L"nopaint"}});
  ASSERT_TRUE(waitFor([&] { return run.Window() != nullptr; }));
  ASSERT_TRUE(waitFor([&] { return run.ProbeValue("url") != "<unset>"; })) << "the app started";
  // A window is hidden before its first frame in any case, so the test lets time pass after the
  // app's start before it trusts the hidden state.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(IsWindowVisible(run.Window()));
  EXPECT_EQ(run.ProbeValue("frames"), "0");
  EXPECT_EQ(run.Close(), std::optional<DWORD>(0));
}

TEST_F(HostTest, WithoutTheAppExitsOneWithoutAWindow) {
  HostRun run(L"noapp", /*with_app=*/false);
  run.Start(L"");
  // Sampled at each poll until the process ends, so a window that was visible at a poll is noticed
  // even if it is gone by the end. A window that stays hidden does not count.
  bool window_seen = false;
  waitFor([&] {
    window_seen |= run.Window() != nullptr && IsWindowVisible(run.Window());
    return !run.Running();
  });
  EXPECT_EQ(run.Exit(), std::optional<DWORD>(1));
  EXPECT_FALSE(window_seen);
}

}  // namespace
