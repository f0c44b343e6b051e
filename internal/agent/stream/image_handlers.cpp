// Image commands: list, inspect, pull, push, remove and prune.
#include "internal/agent/docker/images.h"
#include "internal/agent/stream/handlers.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using P = ControlMessage::PayloadCase;

namespace {

// Credentials only when the message is there and says something.
std::optional<docker::RegistryAuth> authOf(bool has, const ::agent::v1::RegistryAuth& a) {
  // Either field alone is enough: an empty username with a password still gives credentials, and
  // only a message with both empty counts as none.
  if (!has || (a.username().empty() && a.password().empty())) return std::nullopt;
  return docker::RegistryAuth{a.username(), a.password()};
}

// Success becomes the empty string, so in a reply an empty error text stands for a command that
// worked.
std::string errText(const Status& st) {
  return st ? "" : st.error().Message();
}

}  // namespace

// True means the command was one of these kinds and has been answered, even if the engine failed:
// the failure travels in the reply's error text. False means nothing was sent.
bool handleImageCommand(const HandlerArgs& a, const ControlMessage& msg) {
  const Context& ctx = a.engineCtx;
  switch (msg.payload_case()) {
    case P::kListImages: {
      AgentMessage m;
      auto* r = m.mutable_image_list_result();
      // Set before the engine is asked, so a failed listing still carries the id of its request.
      r->set_request_id(msg.list_images().request_id());
      auto list = docker::ListImages(ctx, a.engine);
      if (!list) {
        a.log.Warn("failed to list images", {{"error", list.error().Message()}});
        // The image list stays empty here; only this text tells a failed listing from an engine
        // without images.
        r->set_error_message(list.error().Message());
      } else {
        for (const auto& s : *list) {
          auto* i = r->add_images();
          i->set_id(s.ID);
          for (const auto& t : s.RepoTags) i->add_repo_tags(t);
          for (const auto& d : s.RepoDigests) i->add_repo_digests(d);
          i->set_size_bytes(s.SizeBytes);
          i->set_created_unix(s.CreatedUnix);
          i->set_dangling(s.Dangling);
          i->set_containers_count(s.ContainersCount);
        }
      }
      // r points into m, so the result must be complete before m is moved away.
      a.reply(std::move(m));
      return true;
    }
    case P::kInspectImage: {
      auto in = docker::InspectImage(ctx, a.engine, msg.inspect_image().image_id());
      AgentMessage m;
      auto* d = m.mutable_image_detail();
      d->set_request_id(msg.inspect_image().request_id());
      // InspectImage reports failure inside its result rather than as an error, so all fields are
      // copied either way and found and error_message tell how to read them.
      d->set_found(in.Found);
      d->set_error_message(in.ErrorMessage);
      d->set_id(in.ID);
      for (const auto& t : in.RepoTags) d->add_repo_tags(t);
      for (const auto& t : in.RepoDigests) d->add_repo_digests(t);
      d->set_size_bytes(in.SizeBytes);
      d->set_created_unix(in.CreatedUnix);
      d->set_architecture(in.Architecture);
      d->set_os(in.Os);
      for (const auto& l : in.Layers) {
        auto* e = d->add_layers();
        e->set_digest(l.Digest);
        e->set_size_bytes(l.SizeBytes);
      }
      for (const auto& e : in.Env) d->add_env(e);
      for (const auto& [k, v] : in.Labels) (*d->mutable_labels())[k] = v;
      a.reply(std::move(m));
      return true;
    }
    case P::kPullImage: {
      const auto& c = msg.pull_image();
      // The deadline hangs on the session instead of engineCtx: a transfer gets kTransferTimeout
      // for itself and still ends when the session does.
      auto [tctx, cancel] = Context::WithTimeout(a.session, kTransferTimeout);
      auto auth = authOf(c.has_auth(), c.auth());
      // The pointer refers to the local auth, which outlives the call; null stands for a pull
      // without credentials.
      auto st = docker::PullImage(tctx, a.engine, c.image_ref(), auth ? &*auth : nullptr);
      cancel();
      a.reply(imageOp(c.request_id(), c.image_ref(), errText(st)));
      return true;
    }
    case P::kPushImage: {
      const auto& c = msg.push_image();
      auto [tctx, cancel] = Context::WithTimeout(a.session, kTransferTimeout);
      auto auth = authOf(c.has_auth(), c.auth());
      auto st = docker::PushImage(tctx, a.engine, c.source_tag(), c.target_ref(),
                                  auth ? &*auth : nullptr);
      cancel();
      // Named after the target reference, not the local source tag that was pushed.
      a.reply(imageOp(c.request_id(), c.target_ref(), errText(st)));
      return true;
    }
    case P::kRemoveImage: {
      const auto& c = msg.remove_image();
      auto st = docker::RemoveImage(ctx, a.engine, c.image_id(), c.force());
      a.reply(imageOp(c.request_id(), c.image_id(), errText(st)));
      return true;
    }
    case P::kPruneImages: {
      const auto& c = msg.prune_images();
      auto r = docker::PruneImages(ctx, a.engine, c.all());
      // A prune concerns no single image, so the reference is empty. The last argument is the
      // figure PruneImages gave, or 0 beside an error text.
      a.reply(imageOp(c.request_id(), "", r ? "" : r.error().Message(), r ? *r : 0));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vl::agent::stream
