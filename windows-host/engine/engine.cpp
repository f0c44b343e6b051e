// vl_engine.dll: runs the app (data\app.so) in a child window of the host, routes channel
// messages between the app, the host and plug-ins, and reports frames.
#define VL_ENGINE_BUILDING
#include "windows-host/engine/include/vl_embed.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMaxChannelName = 255;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kMaxArgs = 1024;
// Posted to the view's own window, so frames and the app's start run from the host's message loop
// and not inside the caller.
constexpr UINT kRenderMessage = WM_APP + 0x21;
constexpr UINT kStartMessage = WM_APP + 0x22;
constexpr wchar_t kViewClass[] = L"VlEngineView";

std::wstring exeFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A return equal to the buffer size means the path was cut off, so the buffer doubles from 260
    // and the call is repeated. Failure gives an empty string.
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Project paths are relative to the program's folder, so another working directory never
// brings in another app.
std::wstring resolve(const wchar_t* relative) {
  std::wstring p = relative ? relative : L"";
  const bool absolute =
      (p.size() >= 2 && p[1] == L':') || (!p.empty() && (p[0] == L'\\' || p[0] == L'/'));
  if (absolute) return p;
  return exeFolder() + L"\\" + p;
}

}  // namespace

struct VlMessenger_;
// One delivered message that awaits its answer. It is freed by VlMessengerSendReply or, if still
// unanswered, by destroyEngine.
struct VlReply_ {
  VlMessenger_* messenger = nullptr;
  VlReplyCallback callback = nullptr;
  void* user_data = nullptr;
};

struct VlMessenger_ {
  struct Handler {
    VlMessageHandler fn = nullptr;
    void* user_data = nullptr;
  };
  // The transparent comparator lets a send look up its channel by string_view without building a
  // string.
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<VlReply_*> pending;  // replies handed to a handler and not answered yet
  VlEngine* engine = nullptr;
};

struct VlPluginRegistrar_ {
  VlEngine* engine = nullptr;
  VlWindowProcDelegate delegate = nullptr;
  void* delegate_data = nullptr;
  void (*destroy)(void*) = nullptr;
  void* destroy_data = nullptr;
};

// The window and its back buffer. old_bitmap is the DC's original bitmap, which has to be selected
// back before the DC is deleted. render_posted is true while a render message is queued.
struct VlView_ {
  HWND hwnd = nullptr;
  HDC buffer_dc = nullptr;
  HBITMAP buffer = nullptr;
  HGDIOBJ old_bitmap = nullptr;
  int width = 0, height = 0;
  bool render_posted = false;
};

// Must keep its address and its strings once created: argv points into args, host points into
// argv, assets, icu and messenger, and messenger points back here.
struct VlEngine_ {
  std::wstring assets, icu, aot;
  std::vector<std::string> args;
  std::vector<const char*> argv;
  VlMessenger_ messenger;
  std::map<std::string, std::unique_ptr<VlPluginRegistrar_>, std::less<>> registrars;
  VlFrameCallback next_frame = nullptr;
  void* next_frame_data = nullptr;
  HMODULE app = nullptr;
  VlAppDrawFrameFn draw = nullptr;
  VlAppFontsChangedFn fonts_changed = nullptr;
  VlAppStopFn stop = nullptr;
  VlAppStartFn start = nullptr;
  bool app_started = false;
  VlAppHost host{};
  VlView_ view;
};

struct VlViewController_ {
  VlEngine_* engine = nullptr;
};

namespace {

// Shared by all engines in the process. It lets a handle be checked by its address alone, without
// reading memory that may already be freed.
std::vector<VlReply_*>& liveReplies() {
  static std::vector<VlReply_*> replies;
  return replies;
}

void releaseBuffer(VlView_& v) {
  if (v.buffer_dc) {
    // GDI does not delete a bitmap that is selected into a DC, so the old one goes back in first.
    SelectObject(v.buffer_dc, v.old_bitmap);
    DeleteDC(v.buffer_dc);
  }
  if (v.buffer) DeleteObject(v.buffer);
  v.buffer_dc = nullptr;
  v.buffer = nullptr;
  v.width = v.height = 0;
}

void postRender(VlEngine_* e) {
  // Several requests before the next render collapse into one message. If posting fails the flag
  // stays false, so a later request tries again.
  if (!e->view.hwnd || e->view.render_posted) return;
  e->view.render_posted = PostMessageW(e->view.hwnd, kRenderMessage, 0, 0) != 0;
}

// One frame: the app draws into the back buffer, which the next paint puts on screen. Frames
// are made whether or not the window is visible, so the host can wait for the first one.
void renderFrame(VlEngine_* e) {
  // Cleared before drawing, so a frame requested by the app while it draws posts a new message.
  e->view.render_posted = false;
  if (!e->draw || !e->app_started) return;
  RECT rc{};
  GetClientRect(e->view.hwnd, &rc);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  if (w <= 0 || h <= 0) return;
  auto& v = e->view;
  // The buffer is rebuilt when the client size changes and otherwise reused between frames.
  if (w != v.width || h != v.height || !v.buffer_dc) {
    releaseBuffer(v);
    HDC screen = GetDC(v.hwnd);
    v.buffer_dc = CreateCompatibleDC(screen);
    v.buffer = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(v.hwnd, screen);
    if (!v.buffer_dc || !v.buffer) {
      releaseBuffer(v);
      return;
    }
    v.old_bitmap = SelectObject(v.buffer_dc, v.buffer);
    v.width = w;
    v.height = h;
  }
  // When the app draws nothing, no paint is triggered and the next-frame callback stays in place
  // for a later frame.
  if (!e->draw(v.buffer_dc, w, h)) return;
  InvalidateRect(v.hwnd, nullptr, FALSE);
  // Both slots are emptied before the call, so the callback runs once and may register a new one
  // from inside.
  if (auto cb = std::exchange(e->next_frame, nullptr))
    cb(std::exchange(e->next_frame_data, nullptr));
}

void startApp(VlEngine_* e);

LRESULT CALLBACK viewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* e = reinterpret_cast<VlEngine_*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      // Stores the engine passed to CreateWindowExW. Messages that arrive earlier see a null
      // engine, hence the checks in the other cases.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_ERASEBKGND:
      // Claims the background is erased, which avoids a flash before the back buffer is copied
      // over it.
      return 1;
    case WM_SIZE:
      // During CreateWindowExW view.hwnd is still null, so postRender ignores a size message sent
      // then.
      if (e) postRender(e);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (e && e->view.buffer_dc)
        BitBlt(dc, 0, 0, e->view.width, e->view.height, e->view.buffer_dc, 0, 0, SRCCOPY);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      if (msg == kRenderMessage && e) {
        renderFrame(e);
        return 0;
      }
      if (msg == kStartMessage && e) {
        startApp(e);
        return 0;
      }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void requestFrame(VlMessenger* m) {
  if (m && m->engine) postRender(m->engine);
}

// Teardown order matters. The app stops first, then unanswered senders are told while plug-in
// state still exists, then plug-ins are destroyed. The window goes before the engine it points to,
// and the library is unloaded after the last call into it.
void destroyEngine(VlEngine_* e) {
  if (!e) return;
  if (e->app_started && e->stop) e->stop();
  e->app_started = false;
  // Handlers that never answered: their senders learn "not implemented".
  for (auto* r : std::exchange(e->messenger.pending, {})) {
    auto& live = liveReplies();
    // Removed before the callback runs, so a late answer to this handle is refused.
    live.erase(std::find(live.begin(), live.end(), r));
    // A non-null pointer with size 0 says "not implemented", while null would say there is no
    // handler.
    static const uint8_t kEmpty = 0;
    if (r->callback) r->callback(&kEmpty, 0, r->user_data);
    delete r;
  }
  for (auto& [name, reg] : e->registrars) {
    if (reg->destroy) reg->destroy(reg->destroy_data);
  }
  e->registrars.clear();
  e->messenger.handlers.clear();
  if (e->view.hwnd) DestroyWindow(e->view.hwnd);
  releaseBuffer(e->view);
  if (e->app) FreeLibrary(e->app);
  delete e;
}

// Needs view.hwnd to exist, since the app receives it and the start message is posted to it. On
// failure the caller destroys the engine, which also unloads the library.
bool loadApp(VlEngine_* e) {
  const std::wstring path = resolve(e->aot.c_str());
  // Only the app's own folder and System32 are searched for what it imports.
  e->app = LoadLibraryExW(path.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!e->app) {
    std::fprintf(stderr, "vl_engine: cannot load the app library (error %lu)\n", GetLastError());
    return false;
  }
  auto start = reinterpret_cast<VlAppStartFn>(GetProcAddress(e->app, VL_APP_START));
  e->draw = reinterpret_cast<VlAppDrawFrameFn>(GetProcAddress(e->app, VL_APP_DRAW_FRAME));
  e->fonts_changed =
      reinterpret_cast<VlAppFontsChangedFn>(GetProcAddress(e->app, VL_APP_FONTS_CHANGED));
  e->stop = reinterpret_cast<VlAppStopFn>(GetProcAddress(e->app, VL_APP_STOP));
  // Start and draw are required. The fonts and stop exports may be absent, and their callers test
  // for null.
  if (!start || !e->draw) {
    std::fprintf(stderr, "vl_engine: the app library lacks its entry points\n");
    return false;
  }
  // Resolved before host is filled in: changing these strings later would leave its path pointers
  // dangling.
  e->assets = resolve(e->assets.c_str());
  e->icu = resolve(e->icu.c_str());
  e->start = start;
  e->host = VlAppHost{
      sizeof(VlAppHost), &e->messenger,     e->view.hwnd,   static_cast<int>(e->args.size()),
      e->argv.data(),    e->assets.c_str(), e->icu.c_str(), requestFrame};
  // The app's entry runs from the message loop, as the engine's first task: by then the host
  // has registered its plug-ins and channels.
  return PostMessageW(e->view.hwnd, kStartMessage, 0, 0) != 0;
}

void startApp(VlEngine_* e) {
  if (e->app_started || !e->start) return;
  // Set before the entry runs, so a repeated start message does nothing.
  e->app_started = true;
  if (e->start(&e->host) != 0) {
    std::fprintf(stderr, "vl_engine: the app failed to start\n");
    // Without draw, renderFrame returns early, so no frame is made and the host's next-frame
    // callback is not called.
    e->draw = nullptr;
  }
}

}  // namespace

extern "C" {

VlEngine* VlEngineCreate(const VlEngineProject* p) {
  // A larger struct_size is accepted and a smaller one refused, because the fields read below
  // would lie beyond the caller's struct.
  if (!p || p->struct_size < sizeof(VlEngineProject) || !p->aot_library_path ||
      p->entrypoint_argc < 0 || p->entrypoint_argc > kMaxArgs ||
      (p->entrypoint_argc > 0 && !p->entrypoint_argv))
    return nullptr;
  auto e = std::make_unique<VlEngine_>();
  e->assets = p->assets_path ? p->assets_path : L"";
  e->icu = p->icu_data_path ? p->icu_data_path : L"";
  e->aot = p->aot_library_path;
  for (int i = 0; i < p->entrypoint_argc; ++i)
    e->args.emplace_back(p->entrypoint_argv[i] ? p->entrypoint_argv[i] : "");
  // Runs after args is complete, because growing that vector can move the strings. The closing
  // null is not counted in argc: two arguments make three entries.
  for (auto& a : e->args) e->argv.push_back(a.c_str());
  e->argv.push_back(nullptr);
  e->messenger.engine = e.get();
  return e.release();
}

VlViewController* VlViewControllerCreate(int width, int height, VlEngine* engine) {
  if (!engine) return nullptr;
  if (width <= 0 || height <= 0) {
    // The engine belongs to this function from the call on, so each failure destroys it and the
    // caller must not use it again.
    destroyEngine(engine);
    return nullptr;
  }
  // The window class is registered once per process, and the result is kept for later controllers.
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = viewProc;
    wc.hInstance = GetModuleHandleW(L"vl_engine.dll");
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kViewClass;
    return RegisterClassW(&wc);
  }();
  // The view waits under a message-only parent until the host makes it its content.
  engine->view.hwnd =
      atom ? CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                             width, height, HWND_MESSAGE, nullptr,
                             GetModuleHandleW(L"vl_engine.dll"), engine)
           : nullptr;
  if (!engine->view.hwnd || !loadApp(engine)) {
    destroyEngine(engine);
    return nullptr;
  }
  return new VlViewController_{engine};
}

VlEngine* VlViewControllerGetEngine(VlViewController* c) {
  return c ? c->engine : nullptr;
}
VlView* VlViewControllerGetView(VlViewController* c) {
  // Points inside the engine, so it is valid until the controller is destroyed.
  return c && c->engine && c->engine->view.hwnd ? &c->engine->view : nullptr;
}
void VlViewControllerDestroy(VlViewController* c) {
  if (!c) return;
  destroyEngine(c->engine);
  delete c;
}
HWND VlViewGetHwnd(VlView* v) {
  return v ? v->hwnd : nullptr;
}

BOOL VlViewControllerHandleTopLevelWindowProc(VlViewController* c, HWND hwnd, UINT msg, WPARAM wp,
                                              LPARAM lp, LRESULT* result) {
  if (!c || !c->engine) return FALSE;
  // Plug-ins are asked in the order of their names, and the first to handle the message keeps it
  // from the rest. A delegate that declines leaves *result untouched.
  for (auto& [name, reg] : c->engine->registrars) {
    LRESULT r = 0;
    if (reg->delegate && reg->delegate(hwnd, msg, wp, lp, reg->delegate_data, &r)) {
      if (result) *result = r;
      return TRUE;
    }
  }
  return FALSE;
}

void VlEngineReloadSystemFonts(VlEngine* e) {
  if (e && e->fonts_changed) {
    e->fonts_changed();
    // Text already drawn uses the old fonts, so a new frame is requested.
    postRender(e);
  }
}

void VlEngineSetNextFrameCallback(VlEngine* e, VlFrameCallback cb, void* data) {
  if (!e) return;
  // There is one slot: a new callback replaces a waiting one, which then does not run. No frame is
  // requested here.
  e->next_frame = cb;
  e->next_frame_data = data;
}

void VlViewControllerForceRedraw(VlViewController* c) {
  if (c && c->engine) postRender(c->engine);
}

VlPluginRegistrar* VlEngineGetRegistrarForPlugin(VlEngine* e, const char* name) {
  if (!e || !name || std::strlen(name) > kMaxChannelName) return nullptr;
  // Asking again with the same name returns the same registrar, which stays at its address until
  // the engine is destroyed.
  auto& slot = e->registrars[name];
  if (!slot) slot = std::make_unique<VlPluginRegistrar_>(VlPluginRegistrar_{e});
  return slot.get();
}

VlMessenger* VlEngineGetMessenger(VlEngine* e) {
  return e ? &e->messenger : nullptr;
}
VlMessenger* VlPluginRegistrarGetMessenger(VlPluginRegistrar* r) {
  return r && r->engine ? &r->engine->messenger : nullptr;
}
void VlPluginRegistrarSetWindowProcDelegate(VlPluginRegistrar* r, VlWindowProcDelegate d,
                                            void* data) {
  if (!r) return;
  r->delegate = d;
  r->delegate_data = data;
}
void VlPluginRegistrarSetDestructionHandler(VlPluginRegistrar* r, void (*destroy)(void*),
                                            void* data) {
  if (!r) return;
  r->destroy = destroy;
  r->destroy_data = data;
}

void VlEngineResyncOutputStreams(void) {
  // The C streams were reopened by the host; the C++ ones follow them again.
  std::ios_base::sync_with_stdio(true);
  // Clears error bits left by earlier failed writes, which would otherwise keep the streams
  // silent.
  std::cout.clear();
  std::cerr.clear();
}

UINT VlGetDpiForMonitor(HMONITOR monitor) {
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // Looked up at run time, so the engine still loads where this function does not exist. The
  // fallbacks are the screen's DPI, then 96.
  if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    auto fn = reinterpret_cast<GetDpiForMonitorFn>(GetProcAddress(shcore, "GetDpiForMonitor"));
    UINT x = 0, y = 0;
    const bool ok = fn && SUCCEEDED(fn(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x > 0;
    FreeLibrary(shcore);
    if (ok) return x;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

void VlMessengerSetHandler(VlMessenger* m, const char* channel, VlMessageHandler handler,
                           void* data) {
  // A null or overlong name is ignored without any report to the caller.
  if (!m || !channel || std::strlen(channel) > kMaxChannelName) return;
  if (handler)
    m->handlers[channel] = {handler, data};
  else
    m->handlers.erase(std::string(channel));
}

void VlMessengerSend(VlMessenger* m, const char* channel, const uint8_t* message, size_t size,
                     VlReplyCallback callback, void* data) {
  auto it =
      m && channel ? m->handlers.find(std::string_view(channel)) : decltype(m->handlers.end()){};
  // The null tests come before the iterator comparison, because without a messenger `it` is just a
  // placeholder. A refused send is answered at once, so the callback's owner can free its data.
  if (!m || !channel || it == m->handlers.end() || size > kMaxMessage || (size && !message)) {
    if (callback) callback(nullptr, 0, data);
    return;
  }
  auto* reply = new VlReply_{m, callback, data};
  // Both lists must hold the reply before the handler runs, since the handler may answer, and so
  // delete it, before returning.
  m->pending.push_back(reply);
  liveReplies().push_back(reply);
  const auto handler = it->second;  // a handler may replace itself while it runs
  handler.fn(m, message, size, reply, handler.user_data);
}

void VlMessengerSendReply(VlReply* reply, const uint8_t* message, size_t size) {
  if (!reply) return;
  // A handle answered already (or never issued) is refused rather than used after free; the
  // set of live handles is only touched on the engine's one thread.
  auto& live = liveReplies();
  auto lit = std::find(live.begin(), live.end(), reply);
  if (lit == live.end()) return;
  live.erase(lit);
  // The reply is read only after the live check has passed. Both lists drop it before the
  // callback, so answering again from inside the callback is refused.
  auto& pending = reply->messenger->pending;
  pending.erase(std::find(pending.begin(), pending.end(), reply));
  static const uint8_t kEmpty = 0;
  if (reply->callback) {
    // An answer over the limit is not cut short but becomes an empty one: 1,048,577 bytes arrive
    // as "not implemented".
    if (size > kMaxMessage) size = 0;
    reply->callback(size ? message : &kEmpty, size, reply->user_data);
  }
  delete reply;
}

}  // extern "C"
