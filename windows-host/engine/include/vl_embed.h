/* vl_embed.h: the C interface of vl_engine.dll, the library that runs the compiled app inside a
 * window of its host program, and the contract the app's Windows build (data\app.so)
 * implements.
 *
 * Host side: create an engine from a project, a view controller (which starts the engine and the
 * app) of a given size, put the view's window into the host's window, offer it the host window's
 * messages, register plug-ins and channels, and show the window at the first frame.
 *
 * Channels carry opaque byte messages; the method codec on top is the client layer's business.
 * Every call is made on the thread that created the engine (the host's message-loop thread).
 */
#ifndef VL_EMBED_H_
#define VL_EMBED_H_

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef VL_ENGINE_BUILDING
#define VL_ENGINE_API __declspec(dllexport)
#else
#define VL_ENGINE_API __declspec(dllimport)
#endif

typedef struct VlEngine_ VlEngine;
typedef struct VlViewController_ VlViewController;
typedef struct VlView_ VlView;
typedef struct VlMessenger_ VlMessenger;
typedef struct VlPluginRegistrar_ VlPluginRegistrar;
typedef struct VlReply_ VlReply;

/* The engine's start parameters. Paths are relative to the host program's folder (never to the
 * working directory); the strings are copied. */
typedef struct {
  size_t struct_size;
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  const wchar_t* aot_library_path;
  int entrypoint_argc;
  const char* const* entrypoint_argv; /* UTF-8 */
} VlEngineProject;

/* Called when a message arrives on a channel. `reply` must be answered exactly once with
 * VlMessengerSendReply, before the handler returns or later on the same thread; a reply handle
 * dropped unanswered by the engine's shutdown answers "not implemented" (an empty message). */
typedef void (*VlMessageHandler)(VlMessenger* messenger, const uint8_t* message, size_t size,
                                 VlReply* reply, void* user_data);
/* The answer to a VlMessengerSend: `message` is null when no handler is registered. */
typedef void (*VlReplyCallback)(const uint8_t* message, size_t size, void* user_data);
typedef void (*VlFrameCallback)(void* user_data);

/* 1: an engine for a project; null on a malformed project. */
VL_ENGINE_API VlEngine* VlEngineCreate(const VlEngineProject* project);
/* 2: a view controller of width x height physical pixels, which takes over the engine, starts it
 * and runs the app's entry point. Null when the app cannot be loaded or started; the engine is
 * then destroyed. */
VL_ENGINE_API VlViewController* VlViewControllerCreate(int width, int height, VlEngine* engine);
VL_ENGINE_API VlEngine* VlViewControllerGetEngine(VlViewController* controller);
VL_ENGINE_API VlView* VlViewControllerGetView(VlViewController* controller);
/* Ends the app and the engine and frees the controller. */
VL_ENGINE_API void VlViewControllerDestroy(VlViewController* controller);
/* 3 */
VL_ENGINE_API HWND VlViewGetHwnd(VlView* view);
/* 4: nonzero when the engine or a plug-in handled the message; *result is then its result. */
VL_ENGINE_API BOOL VlViewControllerHandleTopLevelWindowProc(VlViewController* controller, HWND hwnd,
                                                            UINT message, WPARAM wparam,
                                                            LPARAM lparam, LRESULT* result);
/* 5 */
VL_ENGINE_API void VlEngineReloadSystemFonts(VlEngine* engine);
/* 6: `callback` runs once, after the next frame the app draws. */
VL_ENGINE_API void VlEngineSetNextFrameCallback(VlEngine* engine, VlFrameCallback callback,
                                                void* user_data);
/* 7 */
VL_ENGINE_API void VlViewControllerForceRedraw(VlViewController* controller);
/* 8 */
VL_ENGINE_API VlPluginRegistrar* VlEngineGetRegistrarForPlugin(VlEngine* engine,
                                                               const char* plugin_name);
VL_ENGINE_API VlMessenger* VlEngineGetMessenger(VlEngine* engine);
VL_ENGINE_API VlMessenger* VlPluginRegistrarGetMessenger(VlPluginRegistrar* registrar);
/* A top-level window message delegate of a plug-in: nonzero when it handled the message. */
typedef BOOL (*VlWindowProcDelegate)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                     void* user_data, LRESULT* result);
VL_ENGINE_API void VlPluginRegistrarSetWindowProcDelegate(VlPluginRegistrar* registrar,
                                                          VlWindowProcDelegate delegate,
                                                          void* user_data);
/* Runs `destroy(user_data)` when the engine shuts down, after the app has stopped: a plug-in's
 * own state lives that long. */
VL_ENGINE_API void VlPluginRegistrarSetDestructionHandler(VlPluginRegistrar* registrar,
                                                          void (*destroy)(void*), void* user_data);
/* 9 */
VL_ENGINE_API void VlEngineResyncOutputStreams(void);
/* 10 */
VL_ENGINE_API UINT VlGetDpiForMonitor(HMONITOR monitor);

/* Channels. A null handler removes the channel's handler. Channel names are at most 255 bytes;
 * messages at most 1 MiB: longer ones are refused (not delivered; a send is answered with null). */
VL_ENGINE_API void VlMessengerSetHandler(VlMessenger* messenger, const char* channel,
                                         VlMessageHandler handler, void* user_data);
VL_ENGINE_API void VlMessengerSend(VlMessenger* messenger, const char* channel,
                                   const uint8_t* message, size_t size, VlReplyCallback callback,
                                   void* user_data);
/* Answers a message; the reply handle is gone afterwards. */
VL_ENGINE_API void VlMessengerSendReply(VlReply* reply, const uint8_t* message, size_t size);

/* ---- The app's side: exports of data\app.so ---------------------------------------------- */

/* What the engine gives the app. Valid from VlAppStart until VlAppStop returns. */
typedef struct {
  size_t struct_size;
  VlMessenger* messenger;
  HWND view; /* the window the app's frames appear in */
  int argc;
  const char* const* argv;    /* the project's entry-point arguments, UTF-8 */
  const wchar_t* assets_path; /* absolute */
  const wchar_t* icu_data_path;
  /* Asks for a new frame: the engine calls VlAppDrawFrame soon after, on the same thread. */
  void (*request_frame)(VlMessenger* messenger);
} VlAppHost;

/* Exported by the app under these names. */
typedef int (*VlAppStartFn)(const VlAppHost* host); /* 0 on success */
/* Draws one frame of width x height into `dc`; nonzero when a frame was drawn. */
typedef int (*VlAppDrawFrameFn)(HDC dc, int width, int height);
typedef void (*VlAppFontsChangedFn)(void);
typedef void (*VlAppStopFn)(void);
#define VL_APP_START "VlAppStart"
#define VL_APP_DRAW_FRAME "VlAppDrawFrame"
#define VL_APP_FONTS_CHANGED "VlAppFontsChanged"
#define VL_APP_STOP "VlAppStop"

#ifdef __cplusplus
}
#endif

#endif /* VL_EMBED_H_ */
