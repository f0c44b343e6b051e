/*
 * Loads small Compose texts through the real loader and compares the complete refusal list, so the
 * tests cover the wording, the order and the absence of extra refusals. Each table row gives a
 * text, the scales laid over it and the refusals expected.
 */
#include <gtest/gtest.h>

#include "internal/shared/compose/deployable.h"

namespace vl::compose {
namespace {

// A text that does not load is recorded as a test failure and yields an empty list, so a row that
// expects no refusals cannot pass by accident.
std::vector<Refusal> refusals(const std::string& text,
                              const std::map<std::string, int64_t>& scales = {}) {
  // DIR is the one variable given. The bind mount row needs it to turn ${DIR}/x into /srv/x before
  // the mount's type is decided.
  auto p = Load(text, {.project_name = "p", .environment = {{"DIR", "/srv"}}});
  EXPECT_TRUE(p) << text << p.error().Message();
  return p ? DeploymentRefusals(*p, scales) : std::vector<Refusal>{};
}

TEST(DeploymentRefusals, WhatTheAgentRefusesInItsWords) {
  struct Case {
    const char* name;
    std::string text;
    // Replica counts by service name. In the last row service "a" gets its 2 replicas from the
    // file, while "b" reaches 3 through this map alone.
    std::map<std::string, int64_t> scales;
    std::vector<Refusal> want;
  } cases[] = {
      {"named, declared volumes and a build without an image pass",
       "services:\n  a: {image: x, volumes: [data:/d], ports: ['8000-8001:80']}\n"
       "  b: {build: ., deploy: {replicas: 3}, ports: ['80']}\nvolumes: {data: {}}\n",
       {},
       {}},
      {"no image",
       "services:\n  a: {image: \"\"}\n  b:\n    restart: always\n",
       {},
       {{"a", "image", "the service names no image"},
        {"b", "image", "the service names no image"}}},
      {"bind mounts, tmpfs, anonymous and undeclared volumes",
       "services:\n  a:\n    image: x\n    volumes:\n      - ${DIR}/x:/data\n"
       "      - {type: tmpfs, target: /t}\n      - /cache\n      - other:/o\n",
       {},
       {{"a", "volumes",
         R"(unsupported volume type "bind" for "/data" (only named volumes are supported))"},
        {"a", "volumes",
         R"(unsupported volume type "tmpfs" for "/t" (only named volumes are supported))"},
        {"a", "volumes",
         R"(volume "" not declared in the compose file's top-level volumes section)"},
        {"a", "volumes",
         R"(volume "other" not declared in the compose file's top-level volumes section)"}}},
      {"a fixed host port and more than one replica, from the file or the scales",
       "services:\n  a: {image: x, scale: 2, ports: ['8080:80']}\n"
       "  b: {image: x, ports: ['127.0.0.1:9090:90']}\n",
       {{"b", 3}},
       {{"a", "ports",
         R"(service "a" publishes host port 8080, so it can't run more than one replica)"},
        {"b", "ports",
         R"(service "b" publishes host port 9090, so it can't run more than one replica)"}}},
  };
  // The vectors are compared whole, so refusals must come in service order and, within a service,
  // in the order of its mounts.
  for (const auto& c : cases) EXPECT_EQ(refusals(c.text, c.scales), c.want) << c.name;
}

}  // namespace
}  // namespace vl::compose
