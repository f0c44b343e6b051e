#pragma once
// Test helpers for suites that run against the real engine named by
// VL_TEST_DOCKER_HOST, with the locally made busybox:latest image.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/client.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

// A missing engine fails under CI and skips elsewhere.
#define REQUIRE_DOCKER_HOST(var)                                                      \
  const char* var##_env = std::getenv("VL_TEST_DOCKER_HOST");                         \
  VL_SKIP_UNLESS(var##_env != nullptr && *var##_env != 0,                             \
                 "VL_TEST_DOCKER_HOST is not set; no container engine to test with"); \
  const std::string var = var##_env

namespace vl::agent::docker::testing {

// Creates containers for a test and force-removes all of them at the end.
class Containers {
 public:
  explicit Containers(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  ~Containers() {
    for (const auto& id : ids_) {
      Request r;
      r.method = "DELETE";
      r.path = "/containers/" + id;
      r.query = {{"force", "1"}};
      (void)c_->Do(Context::Background(), r);
    }
  }

  // A busybox container without network; started when `start` is set.
  std::string Create(const std::string& name, std::vector<std::string> cmd,
                     const std::map<std::string, std::string>& labels, bool start,
                     nlohmann::json hostConfig = nlohmann::json::object()) {
    hostConfig["NetworkMode"] = "none";
    nlohmann::json body = {{"Image", "busybox:latest"},
                           {"Cmd", cmd},
                           {"Labels", labels},
                           {"Env", {"VL_TEST=1"}},
                           {"HostConfig", hostConfig}};
    Request r;
    r.method = "POST";
    r.path = "/containers/create";
    r.query = {{"name", name}};
    r.body = body.dump();
    r.content_type = "application/json";
    auto resp = c_->Do(Context::Background(), r);
    if (!resp || resp->status != 201) {
      ADD_FAILURE() << "create " << name << ": " << (resp ? resp->body : resp.error().Message());
      return "";
    }
    std::string id = nlohmann::json::parse(resp->body)["Id"];
    ids_.push_back(id);
    if (start) {
      Request s;
      s.method = "POST";
      s.path = "/containers/" + id + "/start";
      auto sr = c_->Do(Context::Background(), s);
      if (!sr || sr->status != 204)
        ADD_FAILURE() << "start " << name << ": " << (sr ? sr->body : sr.error().Message());
    }
    return id;
  }

  // Waits for a started container to finish.
  void Wait(const std::string& id) {
    Request r;
    r.method = "POST";
    r.path = "/containers/" + id + "/wait";
    (void)c_->Do(Context::Background(), r);
  }

 private:
  std::shared_ptr<Client> c_;
  std::vector<std::string> ids_;
};

inline std::string UniqueName(const std::string& prefix) {
  return prefix + "-" + vl::RandomHex(4);
}

}  // namespace vl::agent::docker::testing
