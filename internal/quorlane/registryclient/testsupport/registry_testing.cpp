/*
 * Puts test content into a registry and runs in-process HTTP peers on their own threads. An image
 * is pushed as a config blob, a layer blob and then the manifest that names both by digest and
 * size, and the first failure ends the push and is returned. The peer binds in its constructor and
 * stops in its destructor, so a test can use its address right after construction.
 */
#include "internal/quorlane/registryclient/testsupport/registry_testing.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/shared/text/ids.h"

namespace vl::registryclient::testing {

std::string Base64(const std::string& in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kA[(n >> k) & 63];
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=": "Ma" becomes
  // 0x4D6100, whose first three sextets 19, 22 and 4 give "TWE=".
  if (rest) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kA[(n >> 18) & 63];
    out += kA[(n >> 12) & 63];
    out += rest == 2 ? kA[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Pusher::Pusher(std::string addr, std::string user, std::string password)
    : addr_(std::move(addr)), user_(std::move(user)), password_(std::move(password)) {}

std::vector<std::pair<std::string, std::string>> Pusher::headers() const {
  if (user_.empty()) return {};
  return {{"Authorization", "Basic " + Base64(user_ + ":" + password_)}};
}

Result<Descriptor> Pusher::Blob(const std::string& repo, const std::string& content,
                                const std::string& media_type) {
  std::string digest = "sha256:" + Sha256Hex(content);
  auto start =
      httpserver::testing::Fetch(addr_, "POST", "/v2/" + repo + "/blobs/uploads/", headers());
  if (!start) return Fail(start.error());
  if (start->status != 202) return Failf("blob upload start: {} {}", start->status, start->body);
  std::string loc(start->headers.Get("Location"));
  if (auto p = loc.find("://"); p != std::string::npos) loc = loc.substr(loc.find('/', p + 3));
  // The location may already carry a query that has to be kept; the digest is then joined with
  // "&".
  loc += (loc.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  auto h = headers();
  h.emplace_back("Content-Type", "application/octet-stream");
  auto put = httpserver::testing::Fetch(addr_, "PUT", loc, h, content);
  if (!put) return Fail(put.error());
  if (put->status != 201) return Failf("blob upload: {} {}", put->status, put->body);
  return Descriptor{media_type, digest, content.size()};
}

Result<Descriptor> Pusher::Manifest(const std::string& repo, const std::string& reference,
                                    const std::string& media_type, const std::string& body) {
  // The digest covers the exact bytes sent, and with an empty reference it also becomes the name
  // pushed to.
  std::string digest = "sha256:" + Sha256Hex(body);
  auto h = headers();
  h.emplace_back("Content-Type", media_type);
  auto put = httpserver::testing::Fetch(
      addr_, "PUT", "/v2/" + repo + "/manifests/" + (reference.empty() ? digest : reference), h,
      body);
  if (!put) return Fail(put.error());
  if (put->status != 201) return Failf("manifest upload: {} {}", put->status, put->body);
  return Descriptor{media_type, digest, body.size()};
}

Result<Descriptor> Pusher::Image(const std::string& repo, const std::string& tag,
                                 const std::string& arch) {
  nlohmann::ordered_json cfg{
      {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", nlohmann::json::array()}}}};
  if (!arch.empty()) cfg["architecture"] = arch;
  auto c = Blob(repo, cfg.dump());
  if (!c) return c;
  // The text names repo and arch, so images of different architectures get different layer
  // digests.
  auto layer =
      Blob(repo, "layer of " + repo + " " + arch, "application/vnd.oci.image.layer.v1.tar+gzip");
  if (!layer) return layer;
  nlohmann::ordered_json m{
      {"schemaVersion", 2},
      {"mediaType", kOCIManifest},
      {"config", {{"mediaType", kOCIConfig}, {"digest", c->Digest}, {"size", c->Size}}},
      {"layers",
       {{{"mediaType", layer->MediaType}, {"digest", layer->Digest}, {"size", layer->Size}}}}};
  return Manifest(repo, tag, kOCIManifest, m.dump());
}

FakeServer::FakeServer(httpserver::Handler handler, std::string addr) {
  server_ = std::make_unique<httpserver::Server>(httpserver::ServerOptions{.addr = std::move(addr)},
                                                 std::move(handler));
  // A failed bind is recorded as a test failure and leaves addr_ empty and no thread to join.
  if (auto s = server_->Listen(); !s) {
    ADD_FAILURE() << s.error().Message();
    return;
  }
  // With port 0 the system picks the port at bind time, so the address is read after Listen.
  addr_ = server_->Addr();
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

FakeServer::~FakeServer() {
  // Shutdown comes first because join waits for Serve to return; destroying a thread that is still
  // joinable would terminate the process.
  if (thread_.joinable()) {
    server_->Shutdown(std::chrono::milliseconds(200));
    thread_.join();
  }
}

}  // namespace vl::registryclient::testing
