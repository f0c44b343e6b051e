/*
 * Takes one agent message, finds which payload it holds, and passes that payload to the object in
 * Links that deals with replies of that kind. A constant table ties each routed payload case to an
 * instance of one function template, which picks the getter and the destination at compile time,
 * then logs and hands over. Nothing is copied and no state is kept here: the receivers share
 * ownership of the whole message, and the request id inside the payload tells them which request
 * it answers.
 */
#include "internal/quorlane/grpcserver/replies.h"

#include "agent/v1/agent.pb.h"

namespace vl::grpcserver {

namespace v1 = agent::v1;

namespace {

using MessagePtr = std::shared_ptr<v1::AgentMessage>;

// The payload as a shared value that keeps its envelope alive (no copy).
template <class T>
std::shared_ptr<const T> part(const std::shared_ptr<v1::AgentMessage>& msg, const T& payload) {
  // The aliasing constructor shares msg's reference count but points at payload. The payload must
  // therefore lie inside *msg; a separate owner for its address would try to delete a part of the
  // message.
  return std::shared_ptr<const T>(msg, &payload);
}

// The type of the Links slot selects between the two overloads. T is deduced from both the slot
// and the payload, so pairing a getter with a slot for another message type does not compile.
template <class T>
void handTo(deploy::Waiter<T>* waiter, const MessagePtr& msg, const T& m) {
  waiter->Deliver(m.request_id(), part(msg, m));
}

template <class T>
void handTo(deploy::StreamRelay<T>* relay, const MessagePtr& msg, const T& m) {
  relay->Publish(m.request_id(), part(msg, m));
}

// Each reply's log line, written before it is handed over.
void logReply(const log::Logger& log, const std::string& id, const v1::ContainerDetail& m) {
  // A false found is only logged; the reply is still delivered.
  log.Info("container detail received",
           {{"server_id", id}, {"container_id", m.container_id()}, {"found", m.found()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::ContainerOpResult& m) {
  log.Info("container op result received",
           {{"server_id", id}, {"container_id", m.container_id()}, {"success", m.success()}});
}
// For lists only the number of entries is logged, so the line stays short however long the list
// is.
void logReply(const log::Logger& log, const std::string& id, const v1::ImageListResult& m) {
  log.Info("image list result received", {{"server_id", id}, {"count", m.images_size()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::ImageDetail& m) {
  log.Info("image detail received",
           {{"server_id", id}, {"image_id", m.id()}, {"found", m.found()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::ImageOpResult& m) {
  log.Info("image op result received",
           {{"server_id", id}, {"image_id", m.image_id()}, {"success", m.success()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::EventListResult& m) {
  log.Info("event list result received", {{"server_id", id}, {"count", m.events_size()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::NetworkListResult& m) {
  log.Info("network list result received", {{"server_id", id}, {"count", m.networks_size()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::NetworkOpResult& m) {
  log.Info("network op result received",
           {{"server_id", id}, {"network_id", m.network_id()}, {"success", m.success()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::VolumeListResult& m) {
  log.Info("volume list result received", {{"server_id", id}, {"count", m.volumes_size()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::VolumeOpResult& m) {
  log.Info("volume op result received",
           {{"server_id", id}, {"name", m.name()}, {"success", m.success()}});
}
void logReply(const log::Logger& log, const std::string& id, const v1::VolumeDetail& m) {
  // If the volume is unset, volume() gives protobuf's default instance, so the name is logged as
  // empty.
  log.Info("volume detail received",
           {{"server_id", id}, {"name", m.volume().name()}, {"found", m.found()}});
}
// Streamed chunks and file contents are not logged.
void logReply(const log::Logger&, const std::string&, const v1::LogChunk&) {}
void logReply(const log::Logger&, const std::string&, const v1::ExecOutputChunk&) {}
void logReply(const log::Logger&, const std::string&, const v1::VolumeFileResult&) {}

using RouteFn = void (*)(const Links&, const log::Logger&, const std::string&, const MessagePtr&);

// The payload `Get` of the message to the waiter or relay `Slot` of the links.
template <auto Get, auto Slot>
void route(const Links& links, const log::Logger& log, const std::string& id,
           const MessagePtr& msg) {
  // This must stay a reference into *msg, because handTo passes its address on; a local copy would
  // be gone once route returns.
  const auto& m = ((*msg).*Get)();
  logReply(log, id, m);
  handTo(links.*Slot, msg, m);
}

struct Route {
  v1::AgentMessage::PayloadCase payload;
  RouteFn fn;
};

using M = v1::AgentMessage;
// The compiler does not check that a row's case matches its getter. With a wrong pair the getter
// would return an empty default payload, whose request id is empty too. A new kind of reply needs
// a row here and a logReply overload.
constexpr Route kRoutes[] = {
    {M::kContainerDetail, route<&M::container_detail, &Links::inspectWaiter>},
    {M::kContainerOpResult, route<&M::container_op_result, &Links::opWaiter>},
    {M::kImageListResult, route<&M::image_list_result, &Links::imageListWaiter>},
    {M::kImageDetail, route<&M::image_detail, &Links::imageDetailWaiter>},
    {M::kImageOpResult, route<&M::image_op_result, &Links::imageOpWaiter>},
    {M::kLogChunk, route<&M::log_chunk, &Links::logStreamRelay>},
    {M::kEventListResult, route<&M::event_list_result, &Links::eventListWaiter>},
    {M::kExecOutput, route<&M::exec_output, &Links::execStreamRelay>},
    {M::kNetworkListResult, route<&M::network_list_result, &Links::networkListWaiter>},
    {M::kNetworkOpResult, route<&M::network_op_result, &Links::networkOpWaiter>},
    {M::kVolumeListResult, route<&M::volume_list_result, &Links::volumeListWaiter>},
    {M::kVolumeOpResult, route<&M::volume_op_result, &Links::volumeOpWaiter>},
    {M::kVolumeDetail, route<&M::volume_detail, &Links::volumeDetailWaiter>},
    {M::kVolumeFileResult, route<&M::volume_file_result, &Links::volumeFileWaiter>},
};

}  // namespace

// True means a row matched, not that somebody was waiting for the request id. The message must not
// be null, and the slots are used unchecked: Server::Start refuses to run with one missing.
bool RouteReply(const Links& links, const log::Logger& log, const std::string& server_id,
                const MessagePtr& msg) {
  const auto payload = msg->payload_case();
  for (const Route& r : kRoutes) {
    // Cases are unique in the table, so the first match is the only one. An exec output chunk, for
    // example, passes seven rows and is routed by the eighth.
    if (r.payload != payload) continue;
    r.fn(links, log, server_id, msg);
    return true;
  }
  return false;
}

}  // namespace vl::grpcserver
