// Network and volume commands.
#include "internal/agent/docker/networks_volumes.h"
#include "internal/agent/stream/handlers.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using P = ControlMessage::PayloadCase;

namespace {

// Local to this file through the unnamed namespace, so it does not clash with the helper of the
// same name used for the image commands.
std::string errText(const Status& st) {
  return st ? "" : st.error().Message();
}

// Shared by the volume list and the volume detail. Labels and users are added to what the message
// already has, so it expects a freshly created one.
void fillVolume(::agent::v1::VolumeSummary* o, const docker::VolumeSummary& v) {
  o->set_name(v.Name);
  o->set_driver(v.Driver);
  o->set_mountpoint(v.Mountpoint);
  for (const auto& [k, val] : v.Labels) (*o->mutable_labels())[k] = val;
  o->set_size_bytes(v.SizeBytes);
  for (const auto& id : v.InUseBy) o->add_in_use_by(id);
  o->set_created_unix(v.CreatedUnix);
}

// Copies the protobuf map, whose iteration order is unspecified, into a std::map sorted by key;
// the copy does not depend on the message. No labels give an empty map.
std::map<std::string, std::string> mapOf(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

}  // namespace

// Follows the same contract as the image commands: true once a reply has been handed over,
// whatever the engine answered, and false with no reply for any other kind.
bool handleNetworkVolumeCommand(const HandlerArgs& a, const ControlMessage& msg) {
  const Context& ctx = a.engineCtx;
  switch (msg.payload_case()) {
    case P::kListNetworks: {
      AgentMessage m;
      auto* r = m.mutable_network_list_result();
      r->set_request_id(msg.list_networks().request_id());
      auto list = docker::ListNetworks(ctx, a.engine);
      if (!list) {
        a.log.Warn("failed to list networks", {{"error", list.error().Message()}});
        // Logged on the agent and also sent, with no networks added, so the requester can tell a
        // failure from an empty list.
        r->set_error_message(list.error().Message());
      } else {
        for (const auto& n : *list) {
          auto* o = r->add_networks();
          o->set_id(n.ID);
          o->set_name(n.Name);
          o->set_driver(n.Driver);
          o->set_scope(n.Scope);
          o->set_internal(n.Internal);
          for (const auto& [k, v] : n.Labels) (*o->mutable_labels())[k] = v;
          for (const auto& id : n.ContainerIDs) o->add_container_ids(id);
        }
      }
      // o and r point into m and must not be used after this move.
      a.reply(std::move(m));
      return true;
    }
    case P::kCreateNetwork: {
      const auto& c = msg.create_network();
      auto id = docker::CreateNetwork(ctx, a.engine, c.name(), c.driver(), c.internal(),
                                      mapOf(c.labels()));
      // The id exists only once the engine has made the network: success sends the new id with no
      // error, failure an empty id with the error text.
      a.reply(networkOp(c.request_id(), id ? *id : "", id ? "" : id.error().Message()));
      return true;
    }
    case P::kRemoveNetwork: {
      const auto& c = msg.remove_network();
      auto st = docker::RemoveNetwork(ctx, a.engine, c.network_id());
      // Unlike a creation, the id is known from the request, so it is sent back on failure too.
      a.reply(networkOp(c.request_id(), c.network_id(), errText(st)));
      return true;
    }
    case P::kConnectContainerToNetwork: {
      const auto& c = msg.connect_container_to_network();
      auto st = docker::ConnectNetwork(ctx, a.engine, c.network_id(), c.container_id());
      // Only the network is named in the reply; the container has to be found again through the
      // request id.
      a.reply(networkOp(c.request_id(), c.network_id(), errText(st)));
      return true;
    }
    case P::kDisconnectContainerFromNetwork: {
      const auto& c = msg.disconnect_container_from_network();
      auto st =
          docker::DisconnectNetwork(ctx, a.engine, c.network_id(), c.container_id(), c.force());
      a.reply(networkOp(c.request_id(), c.network_id(), errText(st)));
      return true;
    }
    case P::kListVolumes: {
      AgentMessage m;
      auto* r = m.mutable_volume_list_result();
      r->set_request_id(msg.list_volumes().request_id());
      auto list = docker::ListVolumes(ctx, a.engine);
      if (!list) {
        a.log.Warn("failed to list volumes", {{"error", list.error().Message()}});
        r->set_error_message(list.error().Message());
      } else {
        // Each volume gets its own new entry, as fillVolume needs.
        for (const auto& v : *list) fillVolume(r->add_volumes(), v);
      }
      a.reply(std::move(m));
      return true;
    }
    case P::kCreateVolume: {
      const auto& c = msg.create_volume();
      auto st = docker::CreateVolume(ctx, a.engine, c.name(), c.driver(), mapOf(c.labels()));
      // CreateVolume gives only a status, so the name in the reply is the one requested.
      a.reply(volumeOp(c.request_id(), c.name(), errText(st)));
      return true;
    }
    case P::kRemoveVolume: {
      const auto& c = msg.remove_volume();
      auto st = docker::RemoveVolume(ctx, a.engine, c.name(), c.force());
      a.reply(volumeOp(c.request_id(), c.name(), errText(st)));
      return true;
    }
    case P::kInspectVolume: {
      auto in = docker::InspectVolume(ctx, a.engine, msg.inspect_volume().name());
      AgentMessage m;
      auto* d = m.mutable_volume_detail();
      d->set_request_id(msg.inspect_volume().request_id());
      // As with images, a failed lookup is described by the result itself, not by a separate error
      // branch.
      d->set_found(in.Found);
      d->set_error_message(in.ErrorMessage);
      // Runs even when nothing was found, and mutable_volume creates the submessage, so its
      // presence proves nothing: found is the field to check.
      fillVolume(d->mutable_volume(), in.Volume);
      a.reply(std::move(m));
      return true;
    }
    default:
      // No reply has been sent at this point, so the command is still unanswered when the caller
      // sees false.
      return false;
  }
}

}  // namespace vl::agent::stream
