/*
 * Checks flag parsing, YAML loading and the merge of the two, first one by one and then as a chain
 * from file text and arguments to Settings. YAML input goes through real temporary files because
 * Load takes a path. Arguments go through mustParse, so that the merge tests see the same Set
 * entries as a real command line would give.
 */
#include "internal/agent/config/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vl::agent::config {
namespace {

// A file with the given content for as long as the object lives; keep it in scope until Load has
// returned.
struct TempFile {
  explicit TempFile(const std::string& content) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vl-agent-config-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    // The unnamed stream is flushed and closed at the end of this statement, so the content is
    // complete on disk when the constructor returns.
    std::ofstream(path) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

Flags mustParse(std::vector<std::string> args) {
  // A parse error is recorded as a non-fatal failure and default Flags are returned, so the
  // calling test runs on to its other checks.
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

  // Mixes one and two dashes, "=" and separate values, and a boolean with and without a value.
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

  // An unknown flag, a flag whose value is missing, and a word that is no boolean.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"-nope"}, {"-server"}, {"-tls=maybe"}}) {
    EXPECT_FALSE(ParseFlags(bad)) << bad[0];
  }
}

TEST(LoadTest, ReadsKnownKeysAndReportsErrors) {
  // Sets every key Load reads, each to a value other than its default, so a key bound to the wrong
  // member would show. The unknown last key must do no harm.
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

  // The exact text matters here: Load passes on the read error without adding to it.
  auto missing = Load("/nonexistent/agent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/agent.yaml: no such file or directory");
  // A folder given as the file is an error, not an empty configuration.
  auto dir = Load("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read /tmp: is a directory");
  // One file fails in the YAML parser, the next parses well and fails in the conversion to a
  // boolean.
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

TEST(MergeTest, InstallerKeysAndFlagsOverFileDefaults) {
  // Members of `want` that a case does not name keep their empty or false defaults and are
  // compared as such. The runtime is checked against "docker" for all cases, since none of them
  // sets it.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string yaml;
    Settings want;
  } cases[] = {
      // The installer's enrollment writes token and state path into the file.
      {"token and state path from the file",
       {"-token", "flag-token", "-state-path", "/flag/state.json"},
       "token: yaml-token\nstate_path: /yaml/state.json\n",
       {.Server = "localhost:8443", .Token = "yaml-token", .StatePath = "/yaml/state.json"}},
      {"empty file values keep the flags",
       {"-token", "flag-token", "-state-path", "/flag/state.json"},
       "token: \"\"\n",
       {.Server = "localhost:8443", .Token = "flag-token", .StatePath = "/flag/state.json"}},
      {"build dir from the file",
       {},
       "build_dir: /yaml/builds\n",
       {.Server = "localhost:8443", .BuildDir = "/yaml/builds"}},
      {"build dir flag wins",
       {"-build-dir", "/flag/builds"},
       "build_dir: /yaml/builds\n",
       {.Server = "localhost:8443", .BuildDir = "/flag/builds"}},
      {"tls flag over a file's false",
       {"-tls"},
       "tls: false\n",
       {.Server = "localhost:8443", .TLS = true}},
      {"tls from the file", {}, "tls: true\n", {.Server = "localhost:8443", .TLS = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.yaml);
    auto yaml = Load(f.path);
    ASSERT_TRUE(yaml) << yaml.error().Message();
    // No flag names the server and no file does either, so the flag default "localhost:8443" has
    // to come through in each case.
    Settings s = Merge(mustParse(c.flags), *yaml);
    EXPECT_EQ(s.Server, c.want.Server);
    EXPECT_EQ(s.Token, c.want.Token);
    EXPECT_EQ(s.StatePath, c.want.StatePath);
    EXPECT_EQ(s.TLS, c.want.TLS);
    EXPECT_EQ(s.BuildDir, c.want.BuildDir);
    EXPECT_EQ(s.Runtime, "docker");
  }
}

}  // namespace
}  // namespace vl::agent::config
