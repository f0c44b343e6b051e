#pragma once
// A machine for one installer test: its own home folder, a payload with a
// manifest, Ubuntu's os-release, the system tools on PATH, and the fake host
// behind the engine's Run hook. PostgreSQL is Debian's 15 with the minimum lowered.
// Every event a run emits is printed with the time since the machine was
// made, so a test cut short by its time limit shows the step it was in.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/setup/engine.h"
#include "internal/setup/fake_host.h"
#include "internal/setup/paths.h"
#include "internal/setup/plan.h"
#include "internal/setup/setup_testutil.h"
#include "internal/setup/steps.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/steps.h"
#include "internal/shared/testsupport/time_scale.h"

namespace vl::setup::testing {

// Skips (fails under CI) a test that needs the unprivileged test user.
#define VL_REQUIRE_NOT_ROOT()      \
  VL_SKIP_UNLESS(::geteuid() != 0, \
                 "running as root; the installer and initdb refuse it (no vltest?)");

inline std::optional<std::string> testDockerHost() {
  const char* v = std::getenv("VL_TEST_DOCKER_HOST");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

class Machine {
 public:
  TempDir dir;
  const std::string home = dir / "home";
  const std::string payload = dir / "payload";
  const std::string tools = dir / "tools";
  ScopedEnv homeEnv{"HOME", home};
  ScopedEnv xdgConfig{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv pathEnv{"PATH", tools + ":/usr/bin:/bin"};
  FakeHost fake{home};
  Plan plan;
  std::map<std::string, std::string> files;  // payload manifest: path -> content
  std::vector<Event> emitted;
  const vl::testsupport::StepClock steps{"installer test"};

  // A run's waits for a service (PostgreSQL accepting connections, the server
  // healthy, the agent online): the three of two runs fit one test's limit.
  static std::chrono::milliseconds serviceWait() {
    return vl::testsupport::Scaled(std::chrono::seconds(45));
  }

  Machine() {
    std::filesystem::create_directories(home);
    ::chmod(home.c_str(), 0700);
    std::filesystem::create_directories(payload + "/app");
    std::filesystem::create_directories(tools);
    for (const char* t : {"pkexec", "apt-get", "systemctl"}) addTool(t);
    setRelease("ID=\"ubuntu\"\nVERSION_ID='24.04'\nNAME=Ubuntu\n");
    addPayload("app/Vantorelwick", "#!/bin/sh\nexit 0\n", 0755);
    addPayload("app/share/readme.txt", "app data\n", 0644);
    addPayload("vl-agent", "agent", 0755);
    addPayload("vl-quorlane", "server", 0755);
    addPayload("version.txt", " 1.2.3\n", 0644);
    writeManifest();
    plan = DefaultLinuxPlan(home);
    if (auto docker = testDockerHost()) {
      plan.Runtime = "existing-docker";
      plan.Socket = *docker;
    }
  }

  // An engine for one run; each run (process) has its own.
  std::unique_ptr<Engine> engine() {
    auto e = std::make_unique<Engine>();
    e->Payload = payload;
    e->Run = fake.hook();
    e->Emit = [this](const Event& ev) {
      std::string line = ev.Component.empty() ? "summary" : ev.Component;
      if (!ev.Status.empty()) line += " " + ev.Status;
      if (!ev.Message.empty()) line += ": " + ev.Message;
      steps.Note(line);
      emitted.push_back(ev);
    };
    e->waitTimeout = serviceWait();
    e->waitInterval = std::chrono::milliseconds(250);
    e->host.osReleasePath = dir / "os-release";
    e->host.wslMarkerPath = dir / "wsl-owned";
    e->host.postgresBin = "/usr/lib/postgresql/15/bin";
    e->host.postgresPackage = "postgresql-15";
    e->host.postgresMinVersion = 15;
    return e;
  }

  void setRelease(const std::string& text) { spit(dir / "os-release", text); }
  void addTool(const std::string& name) {
    spit(tools + "/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod((tools + "/" + name).c_str(), 0755);
  }
  void addPayload(const std::string& rel, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(dirName(payload + "/" + rel));
    spit(payload + "/" + rel, content);
    ::chmod((payload + "/" + rel).c_str(), mode);
    files[rel] = content;
  }
  void copyPayload(const std::string& rel, const std::string& from) {
    std::filesystem::copy_file(from, payload + "/" + rel,
                               std::filesystem::copy_options::overwrite_existing);
    files[rel] = slurp(from);
  }
  void writeManifest() {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [rel, content] : files) m[rel] = sha256Hex(content);
    spit(payload + "/manifest.json", m.dump());
  }
};

}  // namespace vl::setup::testing
