/*
 * Wraps the engine's C handles and callbacks in C++ objects. Incoming messages are decoded, given
 * to the channel's handler with an answer object, and the answer is encoded back to the engine;
 * outgoing calls take the reverse path. The engine holds raw `this` pointers to the controller and
 * the channels, so these objects must stay at one address and clean up before the engine's
 * messenger is gone.
 */
#include "windows-host/engine/client/embed_client.h"

#include <cstdio>

namespace vl::embed {
namespace {

// Answers one call over the engine; an answer object dropped unanswered says "not implemented".
class ReplyResult final : public winhost::MethodResult {
 public:
  explicit ReplyResult(VlReply* reply) : reply_(reply) {}
  ~ReplyResult() override {
    if (reply_) send(winhost::NotImplemented{});
  }
  void Success(winhost::Value value) override { send(std::move(value)); }
  void Error(winhost::MethodError error) override { send(std::move(error)); }
  void NotImplemented() override { send(winhost::NotImplemented{}); }

 private:
  void send(const winhost::MethodAnswer& answer) {
    // The handle is cleared as it is sent, so a second answer does nothing and the destructor then
    // finds nothing left to report.
    if (!reply_) return;  // one answer only
    const auto bytes = winhost::EncodeAnswer(answer);
    VlMessengerSendReply(std::exchange(reply_, nullptr), bytes.data(), bytes.size());
  }
  VlReply* reply_;
};

}  // namespace

// The folder is joined as given: "data" yields data\assets, data\icudtl.dat and data\app.so, which
// the engine resolves against the program's folder.
EngineProject::EngineProject(const std::wstring& folder)
    : assets_(folder + L"\\" + kAssetsFolder),
      icu_(folder + L"\\icudtl.dat"),
      aot_(folder + L"\\app.so") {}

ViewController::ViewController(int width, int height, const EngineProject& project) {
  // These pointers borrow the project's strings. That suffices because VlEngineCreate copies them
  // before it returns.
  std::vector<const char*> argv;
  for (const auto& a : project.entrypoint_arguments()) argv.push_back(a.c_str());
  const VlEngineProject p{sizeof(VlEngineProject),         project.assets_path().c_str(),
                          project.icu_data_path().c_str(), project.aot_library_path().c_str(),
                          static_cast<int>(argv.size()),   argv.data()};
  // The engine passes to the view controller here, and a failed creation destroys it, so there is
  // nothing to free on the error path.
  if (VlEngine* engine = VlEngineCreate(&p))
    controller_ = VlViewControllerCreate(width, height, engine);
  if (!controller_) {
    std::fputs("Failed to create view controller.\n", stderr);
    return;
  }
  engine_ = VlViewControllerGetEngine(controller_);
  view_ = VlViewControllerGetView(controller_);
}

ViewController::~ViewController() {
  if (controller_) VlViewControllerDestroy(controller_);
}

std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message,
                                                                WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (VlViewControllerHandleTopLevelWindowProc(controller_, hwnd, message, wparam, lparam, &result))
    return result;
  return std::nullopt;
}

void ViewController::SetNextFrameCallback(std::function<void()> callback) {
  next_frame_ = std::move(callback);
  // Installing an empty callback clears the engine's slot too.
  VlEngineSetNextFrameCallback(engine_, next_frame_ ? frameTrampoline : nullptr, this);
}

void ViewController::frameTrampoline(void* self) {
  // Moved to a local before the call, so the callback can install its successor without destroying
  // itself while it runs.
  auto cb = std::move(static_cast<ViewController*>(self)->next_frame_);
  if (cb) cb();
}

MethodChannel::MethodChannel(VlMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  // The messenger must still exist at this point if a handler is set.
  if (handler_) VlMessengerSetHandler(messenger_, name_.c_str(), nullptr, nullptr);
}

void MethodChannel::SetMethodCallHandler(Handler handler) {
  handler_ = std::move(handler);
  VlMessengerSetHandler(messenger_, name_.c_str(), handler_ ? onMessage : nullptr, this);
}

void MethodChannel::onMessage(VlMessenger*, const uint8_t* message, size_t size, VlReply* reply,
                              void* self) {
  // Takes the reply first, so every path out of here answers it, even a handler that just drops
  // the result.
  auto result = std::make_unique<ReplyResult>(reply);
  auto call = winhost::DecodeMethodCall({message, size});
  auto* channel = static_cast<MethodChannel*>(self);
  if (!call || !channel->handler_) {
    result->NotImplemented();
    return;
  }
  channel->handler_(*call, std::move(result));
}

void MethodChannel::InvokeMethod(const std::string& method, winhost::Value argument,
                                 AnswerCallback on_answer) {
  struct Pending {
    AnswerCallback cb;
  };
  // Owned by the reply callback below, which frees it. That callback may run before InvokeMethod
  // returns, when the send is refused or answered at once.
  auto* pending = new Pending{std::move(on_answer)};
  const auto bytes = winhost::EncodeMethodCall({method, std::move(argument)});
  VlMessengerSend(
      messenger_, name_.c_str(), bytes.data(), bytes.size(),
      [](const uint8_t* message, size_t size, void* data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        std::optional<winhost::MethodAnswer> answer;
        // Null means the message was not delivered. An empty answer comes with a non-null pointer
        // and still goes to the decoder.
        if (message) answer = winhost::DecodeAnswer({message, size});
        if (p->cb) p->cb(std::move(answer));
      },
      pending);
}

}  // namespace vl::embed
