#include "internal/agent/config/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vl::agent::config {
namespace {

struct TempFile {
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/vl-agent-config-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    std::ofstream(path) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

Flags mustParse(std::vector<std::string> args) {
  auto f = ParseFlags(args);
  EXPECT_TRUE(f) << (f ? "" : f.error().Message());
  return f ? *f : Flags{};
}

TEST(FlagsTest, FormsDefaultsAndErrors) {
  Flags d = mustParse({});
  EXPECT_EQ(d.Server, "localhost:8443");
  EXPECT_EQ(d.Runtime, "docker");
  EXPECT_FALSE(d.TLS);
  EXPECT_TRUE(d.Set.empty());

  Flags f = mustParse({"-server", "cp.example:8443", "--token=abc", "-tls", "-allow-builds=false",
                       "--runtime", "docker"});
  EXPECT_EQ(f.Server, "cp.example:8443");
  EXPECT_EQ(f.Token, "abc");
  EXPECT_TRUE(f.TLS);
  EXPECT_FALSE(f.AllowBuilds);
  // A flag set to its default value still counts as set.
  EXPECT_TRUE(f.Set.contains("runtime"));
  EXPECT_TRUE(f.Set.contains("allow-builds"));
  EXPECT_FALSE(f.Set.contains("container-host"));

  for (std::vector<std::string> bad :
       {std::vector<std::string>{"-nope"}, {"-server"}, {"-tls=maybe"}}) {
    EXPECT_FALSE(ParseFlags(bad)) << bad[0];
  }
}

TEST(LoadTest, ReadsKnownKeysAndReportsErrors) {
  TempFile good(
      "container_runtime: podman\ncontainer_host: unix:///run/p.sock\nserver: cp:8443\ntoken: t0k\n"
      "state_path: /var/lib/vl/state.json\ntls: true\ntls_ca_file: /etc/ca.pem\nallow_builds: yes\n"
      "build_dir: /srv/builds\nsomething_new: ignored\n");
  auto c = Load(good.path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ContainerRuntime, "podman");
  EXPECT_EQ(c->ContainerHost, "unix:///run/p.sock");
  EXPECT_EQ(c->Server, "cp:8443");
  EXPECT_EQ(c->Token, "t0k");
  EXPECT_EQ(c->StatePath, "/var/lib/vl/state.json");
  EXPECT_TRUE(c->TLS);
  EXPECT_EQ(c->TLSCAFile, "/etc/ca.pem");
  EXPECT_TRUE(c->AllowBuilds);
  EXPECT_EQ(c->BuildDir, "/srv/builds");

  EXPECT_FALSE(Load("/nonexistent/agent.yaml"));
  TempFile broken("server: [unclosed\n");
  EXPECT_FALSE(Load(broken.path));
  TempFile wrongType("tls: sometimes\n");
  EXPECT_FALSE(Load(wrongType.path));
}

TEST(MergeTest, PerSettingRules) {
  Config yaml;
  yaml.Server = "yaml:1";
  yaml.TLSCAFile = "/yaml/ca.pem";
  yaml.ContainerRuntime = "podman";
  yaml.AllowBuilds = true;

  // The file's server wins even over an explicit flag; the flag's CA file wins.
  Settings s = Merge(mustParse({"-server", "flag:2", "-tls-ca-file", "/flag/ca.pem"}), yaml);
  EXPECT_EQ(s.Server, "yaml:1");
  EXPECT_EQ(s.TLSCAFile, "/flag/ca.pem");
  EXPECT_TRUE(s.AllowBuilds);
  EXPECT_EQ(s.Runtime, "podman");
  EXPECT_EQ(s.ContainerHost, "");

  // An explicit runtime flag keeps docker; an explicit container host keeps its value.
  s = Merge(mustParse({"-runtime", "docker", "-container-host", "unix:///flag.sock"}), yaml);
  EXPECT_EQ(s.Runtime, "docker");
  EXPECT_EQ(s.ContainerHost, "unix:///flag.sock");

  // Without the flag, the file's container host is used even when empty.
  Config empty;
  s = Merge(mustParse({"-server", "flag:2", "-tls-ca-file", "/flag/ca.pem"}), empty);
  EXPECT_EQ(s.Server, "flag:2");
  EXPECT_EQ(s.Runtime, "docker");
  EXPECT_FALSE(s.TLS);
}

}  // namespace
}  // namespace vl::agent::config
