// Chart archives and release records, read with their bounds.
#include "internal/quorlane/kube/helm.h"

#include <gtest/gtest.h>

#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/quorlane/kube/testsupport/standins.h"
#include "internal/shared/gzip/gzip.h"
#include "internal/shared/text/base64.h"

namespace vl::kube {
namespace {

using json = nlohmann::json;
using testing::PackChart;

// Each row packs an archive in memory and names either the metadata expected or the error. The two
// errors differ in meaning: ErrChartArchive is for an archive that cannot be read as a chart,
// ErrChartMetadata for a readable one whose Chart.yaml gives no name, an empty file included. The
// row that is gzip but not tar uses 600 bytes so that it fills at least one 512-byte tar block.
TEST(HelmChartTest, LoadsMetadataAndRefusesWhatHelmCannotLoad) {
  std::string many;
  // Starts with a valid Chart.yaml, so the number of entries is the only thing wrong: 21 files
  // against a limit of 10.
  std::vector<std::pair<std::string, std::string>> lots{{"c/Chart.yaml", "name: c\n"}};
  for (int i = 0; i < 20; ++i) lots.push_back({"c/f" + std::to_string(i), "x"});
  ChartLimits small;
  small.max_entries = 10;
  ChartLimits tight;
  // 64 KiB, far below the 8 MiB of zeros in the row that uses it, though those compress to very
  // little.
  tight.max_inflated = 64 << 10;
  struct Case {
    const char* what;
    std::string archive;
    ChartLimits limits;
    std::string name, version;  // empty name: refused
    const Error* err;
  } cases[] = {
      {"a packaged chart", PackChart("web", "1.2.3"), {}, "web", "1.2.3", nullptr},
      {"quoted version, leading ./",
       PackChart({{"./db/Chart.yaml", "name: db\nversion: \"0.1\"\n"}}),
       {},
       "db",
       "0.1",
       nullptr},
      {"not gzip", "PK\x03\x04 a zip file", {}, "", "", &ErrChartArchive},
      {"gzip but not tar", gzip::Deflate(std::string(600, 'x')), {}, "", "", &ErrChartArchive},
      {"no Chart.yaml", PackChart({{"c/values.yaml", "a: 1\n"}}), {}, "", "", &ErrChartArchive},
      {"Chart.yaml outside a folder",
       PackChart({{"Chart.yaml", "name: c\n"}}),
       {},
       "",
       "",
       &ErrChartArchive},
      {"two top folders",
       PackChart({{"a/Chart.yaml", "name: a\n"}, {"b/x", ""}}),
       {},
       "",
       "",
       &ErrChartArchive},
      {"no name", PackChart({{"c/Chart.yaml", "version: 1.0.0\n"}}), {}, "", "", &ErrChartMetadata},
      {"empty Chart.yaml", PackChart({{"c/Chart.yaml", ""}}), {}, "", "", &ErrChartMetadata},
      {"Chart.yaml not a mapping",
       PackChart({{"c/Chart.yaml", "- a\n"}}),
       {},
       "",
       "",
       &ErrChartArchive},
      {"broken YAML", PackChart({{"c/Chart.yaml", "name: [a\n"}}), {}, "", "", &ErrChartArchive},
      {"too many entries", PackChart(lots), small, "", "", &ErrChartArchive},
      // 8 MiB of zeros after the chart: inflation stops at the cap.
      {"a gzip bomb",
       PackChart({{"c/Chart.yaml", "name: c\n"}, {"c/zeros", std::string(8 << 20, '\0')}}), tight,
       "", "", &ErrChartArchive},
  };
  for (const auto& c : cases) {
    auto got = LoadChart(c.archive, c.limits);
    // err is dereferenced only on this branch, so the rows that succeed can leave it null.
    if (c.name.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->name, c.name) << c.what;
      EXPECT_EQ(got->version, c.version) << c.what;
    }
  }
}

// Encodes a record, decodes it and compares the fields, then feeds in older and broken forms.
TEST(HelmReleaseTest, DecodesReleaseSecretsAsHelmWritesThem) {
  json rel = {{"name", "web"},
              {"namespace", "apps"},
              {"version", 3},
              {"info", {{"status", "deployed"}}},
              {"chart", {{"metadata", {{"name", "nginx"}, {"version", "1.0.0"}}}}}};
  // Builds just the part of a Secret the decoder needs. Without metadata the secret's name in an
  // error is "", which must not stop the error from being built.
  auto secret = [](std::string data) { return json{{"data", {{"release", std::move(data)}}}}; };
  auto got = DecodeReleaseSecret(secret(EncodeReleaseData(rel)));
  ASSERT_TRUE(got) << got.error().Message();
  // The record's "version" 3 comes back as "revision", and the chart's own version as
  // "chartVersion".
  EXPECT_EQ(ToJSON(*got), json({{"name", "web"},
                                {"namespace", "apps"},
                                {"chart", "nginx"},
                                {"chartVersion", "1.0.0"},
                                {"status", "deployed"},
                                {"revision", 3}}));
  // Older records are base64 of plain JSON; a release without a chart has "" for it.
  auto plain = DecodeReleaseSecret(
      secret(Base64Encode(Base64Encode(R"({"name":"x","version":1,"info":{"status":"failed"}})"))));
  ASSERT_TRUE(plain) << plain.error().Message();
  // The path to the chart name is missing altogether, which has to read as "" and not throw.
  EXPECT_EQ(plain->chart, "");
  EXPECT_EQ(plain->status, "failed");

  // 300 open brackets go past the nesting limit of 256 once both base64 layers and the gzip are
  // off.
  std::string deep(300, '[');
  // Each value stops at a different step: the empty one counts as no release, the second fails the
  // outer base64, and the third decodes once to text that fails the inner one.
  const char* bad[] = {"", "%%%", "bm90IGJhc2U2NA==" /* "not base64" */};
  for (const char* b : bad) EXPECT_FALSE(DecodeReleaseSecret(secret(b))) << b;
  EXPECT_FALSE(DecodeReleaseSecret(secret(Base64Encode(Base64Encode(gzip::Deflate(deep))))));
  // A Secret without any data is an ordinary error as well.
  EXPECT_FALSE(DecodeReleaseSecret(json::object()));
}

// Writes a configuration out as a kubeconfig and reads it back through the same two steps the
// client tests use.
TEST(KubeconfigForTest, OneContextThatReadsBackTheSame) {
  // One row for each way to log in: certificate and key, token, and user with password. The space
  // in the token, the colon in the password and the brackets of the IPv6 address must survive the
  // YAML. The PEM fields can be plain words because Client::New, which parses them, is not called.
  ClientConfig cfgs[] = {
      {"https://127.0.0.1:6443", "CA PEM", "CERT", "KEY", "", "", ""},
      {"https://k8s.example:443", "", "", "", "tok en", "", ""},
      {"https://[::1]:6443", "CA", "", "", "", "user", "p:ss"},
  };
  for (const auto& cfg : cfgs) {
    auto kc = ParseKubeconfig(KubeconfigFor(cfg));
    ASSERT_TRUE(kc) << kc.error().Message();
    // With a single context there is no doubt about which one applies.
    EXPECT_EQ(kc->contexts.size(), 1u);
    auto back = ClientConfigFromKubeconfig(*kc);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->server, cfg.server);
    EXPECT_EQ(back->ca_pem, cfg.ca_pem);
    EXPECT_EQ(back->cert_pem, cfg.cert_pem);
    EXPECT_EQ(back->key_pem, cfg.key_pem);
    EXPECT_EQ(back->token, cfg.token);
    EXPECT_EQ(back->password, cfg.password);
  }
}

}  // namespace
}  // namespace vl::kube
