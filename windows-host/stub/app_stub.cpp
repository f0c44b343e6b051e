// data\app.so for tests and for trying the host: stands in for the Windows build of the Qt app,
// which Debian cannot build. It asks for the server's address once, draws "Server: " and the
// answer with GDI, reads (and, when told, writes) "auth_token" through the storage channel, and
// in probe mode records what it saw in a file of "key=value" lines.
//
// Environment: VL_STUB_PROBE (the record's path), VL_STUB_SCREENSHOT (a PNG of the window once it
// is shown), VL_STUB_WRITE_TOKEN (a token to store), VL_STUB_MODE=nopaint (never draw a frame).
#include <windows.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "windows-host/core/png.h"
#include "windows-host/core/utf.h"
#include "windows-host/engine/client/embed_client.h"

namespace {

using vl::winhost::MethodAnswer;
using vl::winhost::Value;
using vl::winhost::ValueMap;

// Plays the app's side of the host interface, with its state in one heap object behind a global
// pointer that VlAppStart creates and VlAppStop deletes. The start sends the channel calls, whose
// callbacks fill the record map and the text to draw; frames and font changes add to the same map.
// A callback does not write the file itself, so its value reaches the disk with the next save(),
// which rewrites the whole record. Entry points other than VlAppStart return early while there is
// no object.
struct Stub {
  const VlAppHost* host = nullptr;
  std::unique_ptr<vl::embed::MethodChannel> config, storage;
  std::map<std::string, std::string> record;
  std::wstring url_text = L"(no answer)";
  HFONT font = nullptr;
  int frames = 0;
  int font_reloads = 0;
  bool paint = true;
  UINT_PTR shot_timer = 0;
  int shot_ticks = 0;
};
Stub* stub = nullptr;

std::optional<std::wstring> env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  // Zero means unset or empty, and a count of 4096 or more means the value did not fit; the three
  // cases look alike to callers.
  if (n == 0 || n >= 4096) return std::nullopt;
  return std::wstring(buf, n);
}

std::string utf8(const std::wstring& w) {
  return vl::winhost::Utf16ToUtf8({reinterpret_cast<const char16_t*>(w.data()), w.size()});
}
std::wstring wide(const std::string& s) {
  auto u = vl::winhost::Utf8ToUtf16(s);
  return {u.begin(), u.end()};
}

// The answer as one record value: the text, or null, error, notimplemented, nohandler.
std::string describe(const std::optional<MethodAnswer>& a) {
  // Error and NotImplemented are ruled out before std::get, which would throw on them. The "text:"
  // prefix keeps an empty text ("text:") apart from "null", and a text "null" becomes "text:null".
  if (!a) return "nohandler";
  if (std::holds_alternative<vl::winhost::NotImplemented>(*a)) return "notimplemented";
  if (const auto* e = std::get_if<vl::winhost::MethodError>(&*a)) return "error:" + e->code;
  const auto& v = std::get<Value>(*a);
  if (v.IsNull()) return "null";
  if (const auto* s = v.Get<std::string>()) return "text:" + *s;
  return "other";
}

void save() {
  auto path = env(L"VL_STUB_PROBE");
  if (!stub || !path) return;
  // The record is written beside its final name, closed, then moved over it, so a test polling the
  // path does not read a half-written file.
  const std::wstring tmp = *path + L".tmp";
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f) return;
  for (const auto& [k, v] : stub->record) std::fprintf(f, "%s=%s\n", k.c_str(), v.c_str());
  std::fclose(f);
  MoveFileExW(tmp.c_str(), path->c_str(), MOVEFILE_REPLACE_EXISTING);
}

void makeFont() {
  // The old font can go because VlAppDrawFrame selects it out of its DC before returning. The
  // negative height below asks for a character height of 28 rather than a cell height.
  if (stub->font) DeleteObject(stub->font);
  stub->font =
      CreateFontW(-28, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

void takeScreenshot(HWND root, const std::wstring& path) {
  RECT r{};
  GetWindowRect(root, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  BITMAPINFO bi{};
  // The negative height puts the top row first in memory, the order in which EncodePng is handed
  // the rows. At 32 bits a row needs no padding, so 1280x720 takes 1280 * 720 * 4 = 3686400 bytes.
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
  void* bits = nullptr;
  HDC wdc = GetWindowDC(root);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP dib = CreateDIBSection(wdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::string result = "failed";
  if (mem && dib) {
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, wdc, 0, 0, SRCCOPY);
    // GDI may batch drawing calls; the flush completes the copy before the pixels are read
    // directly.
    GdiFlush();
    const auto png = vl::winhost::EncodePng(
        w, h, {static_cast<const std::uint8_t*>(bits), static_cast<std::size_t>(w) * h * 4});
    if (FILE* f = _wfopen(path.c_str(), L"wb")) {
      if (std::fwrite(png.data(), 1, png.size(), f) == png.size()) result = "ok";
      std::fclose(f);
    }
    // A bitmap still selected into a DC cannot be deleted, so the old one goes back first.
    SelectObject(mem, old);
  }
  if (dib) DeleteObject(dib);
  if (mem) DeleteDC(mem);
  ReleaseDC(root, wdc);
  stub->record["screenshot"] = result;
  save();
}

// Once the host has shown the window (and a moment later, so it is painted), copy it.
void CALLBACK screenshotTick(HWND, UINT, UINT_PTR id, DWORD) {
  if (!stub) return;
  HWND root = GetAncestor(stub->host->view, GA_ROOT);
  // The counter moves only while the window is visible, because || stops at the first true test.
  // Visible ticks one and two return, and the third, about 400 ms after the first, takes the
  // picture.
  if (!root || !IsWindowVisible(root) || ++stub->shot_ticks < 3) return;
  KillTimer(nullptr, id);
  stub->shot_timer = 0;
  if (auto path = env(L"VL_STUB_SCREENSHOT")) takeScreenshot(root, *path);
}

}  // namespace

extern "C" __declspec(dllexport) int VlAppStart(const VlAppHost* host) {
  // A smaller struct would lack fields that are read below. Nonzero reports a failed start.
  if (!host || host->struct_size < sizeof(VlAppHost)) return 1;
  stub = new Stub;
  // Only the pointer is kept, and later frames and timer ticks read the view through it, so the
  // struct has to live until VlAppStop.
  stub->host = host;
  stub->paint = env(L"VL_STUB_MODE") != std::optional<std::wstring>(L"nopaint");
  makeFont();
  auto& rec = stub->record;
  rec["argc"] = std::to_string(host->argc);
  for (int i = 0; i < host->argc; ++i) rec["arg" + std::to_string(i)] = host->argv[i];
  rec["frames"] = "0";
  rec["font_reloads"] = "0";

  stub->config =
      std::make_unique<vl::embed::MethodChannel>(host->messenger, "com.vantorelwick.app/config");
  // Until the callback runs the window says "(no answer)"; null, an error or a missing handler
  // turns that into "(none)".
  stub->config->InvokeMethod("getQuorlaneURL", Value(), [](std::optional<MethodAnswer> a) {
    stub->record["url"] = describe(a);
    const auto* v = a ? std::get_if<Value>(&*a) : nullptr;
    const auto* s = v ? v->Get<std::string>() : nullptr;
    stub->url_text = s ? wide(*s) : L"(none)";
  });

  stub->storage = std::make_unique<vl::embed::MethodChannel>(host->messenger,
                                                             "com.vantorelwick.app/secure_storage");
  // The read goes out ahead of the write below, so "token" reports what was stored before this
  // run.
  stub->storage->InvokeMethod(
      "read", Value(ValueMap{{Value("key"), Value("auth_token")}}),
      [](std::optional<MethodAnswer> a) { stub->record["token"] = describe(a); });
  if (auto token = env(L"VL_STUB_WRITE_TOKEN")) {
    stub->storage->InvokeMethod(
        "write",
        Value(ValueMap{{Value("key"), Value("auth_token")}, {Value("value"), Value(utf8(*token))}}),
        [](std::optional<MethodAnswer> a) { stub->record["token_write"] = describe(a); });
  }
  // Without a window the system chooses the timer id, so the returned one is kept for KillTimer.
  if (env(L"VL_STUB_SCREENSHOT")) stub->shot_timer = SetTimer(nullptr, 0, 200, screenshotTick);
  // Writes the record even if no frame ever follows, as in nopaint mode.
  save();
  return 0;
}

extern "C" __declspec(dllexport) int VlAppDrawFrame(HDC dc, int width, int height) {
  if (!stub || !stub->paint) return 0;
  // Sampled while the first frame is still being drawn, so it tells whether the window was shown
  // before it had content.
  if (stub->frames == 0) {
    HWND root = GetAncestor(stub->host->view, GA_ROOT);
    stub->record["visible_at_first_frame"] = root && IsWindowVisible(root) ? "1" : "0";
  }
  RECT all{0, 0, width, height};
  HBRUSH bg = CreateSolidBrush(RGB(0x14, 0x18, 0x22));
  FillRect(dc, &all, bg);
  DeleteObject(bg);
  HGDIOBJ old = SelectObject(dc, stub->font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0xE8, 0xEC, 0xF4));
  const std::wstring line = L"Server: " + stub->url_text;
  RECT text{40, 40, width - 40, height - 40};
  // DT_NOPREFIX draws an '&' in the address as it is instead of underlining the next letter.
  DrawTextW(dc, line.c_str(), static_cast<int>(line.size()), &text, DT_LEFT | DT_TOP | DT_NOPREFIX);
  SelectObject(dc, old);
  stub->record["frames"] = std::to_string(++stub->frames);
  stub->record["frame_size"] = std::to_string(width) + "x" + std::to_string(height);
  save();
  return 1;
}

extern "C" __declspec(dllexport) void VlAppFontsChanged() {
  if (!stub) return;
  makeFont();
  stub->record["font_reloads"] = std::to_string(++stub->font_reloads);
  save();
}

extern "C" __declspec(dllexport) void VlAppStop() {
  if (!stub) return;
  // The timer has to stop before the object goes, and the last save() needs the object too, so the
  // delete comes at the end.
  if (stub->shot_timer) KillTimer(nullptr, stub->shot_timer);
  stub->record["stopped"] = "1";
  save();
  if (stub->font) DeleteObject(stub->font);
  delete stub;
  stub = nullptr;
}
