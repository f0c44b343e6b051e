#pragma once
// Volumes for tests against the real engine: made, filled by a shell command in
// a throwaway busybox container, and removed at the end.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/client.h"
#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/networks_volumes.h"
#include "internal/agent/docker/testing_engine.h"

namespace vl::agent::docker::testing {

class Volumes {
 public:
  explicit Volumes(Client& c) : c_(c) {}
  ~Volumes() {
    for (const auto& v : names_) (void)RemoveVolume(Context::Background(), c_, v, true);
  }
  std::string Create(const std::string& name,
                     const std::map<std::string, std::string>& labels = {}) {
    EXPECT_TRUE(CreateVolume(Context::Background(), c_, name, "", labels));
    names_.push_back(name);
    return name;
  }
  // Forgets a volume the test removes itself (or expects gone).
  void Track(const std::string& name) { names_.push_back(name); }

  // Runs `script` in busybox with the volumes mounted at /v/<name>; the output.
  std::string Run(const std::vector<std::string>& vols, const std::string& script) {
    nlohmann::json mounts = nlohmann::json::array();
    for (const auto& v : vols)
      mounts.push_back({{"Type", "volume"}, {"Source", v}, {"Target", "/v/" + v}});
    nlohmann::json body = {{"Image", "busybox:latest"},
                           {"Cmd", {"sh", "-c", script}},
                           {"HostConfig", {{"Mounts", mounts}, {"NetworkMode", "none"}}}};
    auto id = createContainer(Context::Background(), c_, body);
    if (!id) {
      ADD_FAILURE() << id.error().Message();
      return "";
    }
    (void)startContainer(Context::Background(), c_, *id);
    Request w;
    w.method = "POST";
    w.path = "/containers/" + *id + "/wait";
    (void)c_.Do(Context::Background(), w);
    Request l;
    l.path = "/containers/" + *id + "/logs";
    l.query = {{"stdout", "1"}, {"stderr", "1"}};
    std::string out;
    if (auto r = c_.Do(Context::Background(), l)) {
      FrameDemuxer d([&](int, std::string_view s) -> Status {
        out.append(s);
        return Ok();
      });
      (void)d.Feed(r->body);
    }
    removeContainerQuietly(c_, *id);
    return out;
  }

  // Ids of the containers (any state) that mount the volume.
  std::vector<std::string> Users(const std::string& volume) {
    auto j = GetJSON(Context::Background(), c_, "/containers/json",
                     {{"all", "1"}, {"filters", nlohmann::json{{"volume", {volume}}}.dump()}});
    std::vector<std::string> out;
    if (j)
      for (const auto& e : *j) out.push_back(e.value("Id", ""));
    return out;
  }

 private:
  Client& c_;
  std::vector<std::string> names_;
};

}  // namespace vl::agent::docker::testing
