// The server list's direct encoder against the tree encoder it replaces: the
// answers must be the same bytes for every input, odd ones included.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {
namespace {

using namespace std::chrono_literals;

// The reference side of the comparisons: the ToJSON tree, encoded as a whole.
std::string treeEncoding(const std::vector<store::Server>& servers) {
  return httpserver::EncodeJSON(ToJSONList(servers));
}

// Has no heartbeat and no snapshot, and a creation time on a whole second; each test adds the
// members it is about.
store::Server baseServer() {
  store::Server s;
  s.ID = "8d5234c3-3636-40a1-b367-17ce2f489c6f";
  s.Name = s.Hostname = "host-1";
  s.OS = "linux";
  s.Arch = "amd64";
  s.AgentVersion = "1.0.0";
  s.Status = "online";
  s.CreatedAt = SysTime(1797260400s);
  return s;
}

// The container records' answers: optional members are left out when unset,
// and the lists keep the form the app reads.
TEST(ContainerRecords, OptionalMembersAreLeftOutWhenUnset) {
  store::ContainerState bare;
  bare.ContainerID = "c1";
  bare.Name = "api";
  bare.State = "running";
  store::FleetContainer fleetBare;
  fleetBare.ServerID = "s1";
  fleetBare.ContainerID = "c1";
  // The names cover both record types. ContainerState has no stack, owner, environment or tags
  // members, so for it those checks hold trivially.
  const std::vector<std::string> optional = {
      "image",        "imageId", "createdAt", "status",  "ports",      "networks",    "mounts",
      "deploymentId", "stackId", "stackName", "ownerId", "ownerEmail", "environment", "tags"};
  for (const OJson& j : {ToJSON(bare), ToJSON(fleetBare)})
    for (const auto& key : optional) EXPECT_FALSE(j.contains(key)) << key << " in " << j.dump();

  store::FleetContainer full = fleetBare;
  full.ServerName = "beta";
  // The second port has neither address nor public port, so both members must be missing from it
  // below; the second network and its address work the same way.
  full.Ports = {{"0.0.0.0", 80, 8080, "tcp"}, {"", 443, 0, "tcp"}};
  full.Networks = {{"front", "10.0.0.2"}, {"back", ""}};
  full.Mounts = {{"volume", "data", "/var/lib/x", "/data", true}};
  full.DeploymentID = "d1";
  full.StackName = "shop";
  full.Tags = {"a", "x"};
  const OJson j = ToJSON(full);
  // An ordered_json object compares as a sequence of pairs, so these comparisons check the order
  // of the members as well as their values.
  EXPECT_EQ(j["ports"],
            OJson::parse(R"([{"ip":"0.0.0.0","privatePort":80,"publicPort":8080,"type":"tcp"},
                                         {"privatePort":443,"type":"tcp"}])"));
  EXPECT_EQ(j["networks"],
            OJson::parse(R"([{"name":"front","ipAddress":"10.0.0.2"},{"name":"back"}])"));
  EXPECT_EQ(j["mounts"], OJson::parse(R"([{"type":"volume","name":"data","source":"/var/lib/x",
                                           "destination":"/data","readWrite":true}])"));
  EXPECT_EQ(j["serverName"], "beta");
  EXPECT_EQ(j["deploymentId"], "d1");
  EXPECT_EQ(j["stackName"], "shop");
  EXPECT_EQ(j["tags"], OJson::parse(R"(["a","x"])"));
  // stackName was set without stackId: each optional member is decided on its own.
  EXPECT_FALSE(j.contains("stackId"));
}

// The fleet list's direct writer gives the tree's bytes for every mix of
// members set and unset, and for any text (escapes, invalid UTF-8).
TEST(ContainerRecords, TheFleetContainerWriterMatchesTheTreeEncoder) {
  // A fixed seed, so a failing case number can be reproduced.
  std::mt19937 rng(20261219);
  // Text is drawn byte by byte from this, so multibyte sequences come out whole, cut short or
  // mixed up, with quotes, controls and NUL among them.
  const std::string alphabet =
      std::string("aZ09 \"\\/<>&\x01\x1f\x7f\x80\xc3\xa9\xe2\x80\xa8\xf0\x9f\xff", 24) +
      std::string(1, '\0');
  // Gives 0 to n - 1; n must be at least 1, since n - 1 would wrap around at 0.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto text = [&] {
    std::string t;
    for (size_t n = pick(8); n > 0; --n) t += alphabet[pick(alphabet.size())];
    return t;
  };
  // text() may return an empty string, so this yields unset, set but empty, and set: the first two
  // must be told apart in the output.
  auto maybe = [&]() -> std::optional<std::string> {
    if (pick(2)) return std::nullopt;
    return text();
  };
  for (int i = 0; i < 3000; ++i) {
    store::FleetContainer c;
    c.ServerID = text();
    c.ServerName = text();
    c.ContainerID = text();
    c.Name = text();
    c.State = text();
    c.Status = pick(2) ? text() : "";
    c.Image = pick(2) ? text() : "";
    c.ImageID = pick(2) ? text() : "";
    // The upper bound, 2 to the power of 62 nanoseconds, lies about 146 years after 1970, so the
    // years keep four digits and most values carry a fraction.
    if (pick(2))
      c.CreatedAt = SysTime(std::chrono::nanoseconds(
          std::uniform_int_distribution<int64_t>(0, int64_t{4} << 60)(rng)));
    // pick(3) gives zero to two elements, so lists that are left out, have no comma and have one
    // all occur.
    for (size_t n = pick(3); n > 0; --n)
      c.Ports.push_back({pick(2) ? text() : "", static_cast<uint16_t>(pick(65536)),
                         static_cast<uint16_t>(pick(2) ? pick(65536) : 0), text()});
    for (size_t n = pick(3); n > 0; --n) c.Networks.push_back({text(), pick(2) ? text() : ""});
    for (size_t n = pick(3); n > 0; --n)
      c.Mounts.push_back({text(), pick(2) ? text() : "", text(), text(), pick(2) == 1});
    c.DeploymentID = maybe();
    c.StackID = maybe();
    c.StackName = maybe();
    c.OwnerID = maybe();
    c.OwnerEmail = maybe();
    c.Environment = maybe();
    for (size_t n = pick(3); n > 0; --n) c.Tags.push_back(text());
    // Whole seconds, so this member takes the path without a fraction.
    c.UpdatedAt = SysTime(std::chrono::seconds(1797260400 + static_cast<int64_t>(pick(1000))));
    std::string direct;
    AppendFleetContainer(direct, c);
    ASSERT_EQ(direct, httpserver::EncodeJSON(ToJSON(c))) << "case " << i;
  }
}

TEST(EncodeServerList, MatchesTheTreeEncoderOnAFixture) {
  std::vector<store::Server> list;
  // No servers still gives an array, not null or empty text.
  EXPECT_EQ(EncodeServerList(list), "[]");

  // Names that every escaping rule touches, valid UTF-8 and not.
  const std::vector<std::string> names = {
      "plain",
      "",
      "höst-ü 東京 🚀",
      "a\u2028b\u2029c\xe2\x80\xa7",
      "<script>&amp;</script>",
      "quote\" back\\slash /slash",
      std::string("ctl\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f", 12) + std::string(1, '\0'),
      "bad\xff byte",
      "cut \xe2\x80",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "too high \xf4\x90\x80\x80",
      "\xe2\x80\xa8\xff<",
  };
  // Snapshots as PostgreSQL's jsonb writes them and as nothing should.
  const std::vector<std::optional<std::string>> snapshots = {
      std::nullopt,
      "",
      R"({"numCpus": 4, "cpuPercent": 12.5, "memPercent": 40.1, "diskPercent": 63.2, "totalMemoryBytes": 8589934592})",
      R"({"cpuPercent": 0, "memPercent": 12.50, "diskPercent": 1e2, "usedDiskBytes": 0})",
      R"({"a": [1, -0, -0.0, 0.1, 1e-7, 5e-324, 1.7976931348623157e308, 123456789012345678]})",
      R"({"big": 18446744073709551615, "bigger": 18446744073709551616, "low": -9223372036854775809})",
      R"({"s": "\u003c\u2028\ud83d\ude80\"\\\/\b\f\n\r\t\u0001", "t": true, "f": false, "n": null})",
      R"({"nested": {"a": {"a": 1}, "b": [{}, [], [[]], {"x": "y"}]}, "e": {}})",
      R"([1, "two", {"three": 3}])",
      "5",
      R"("just text <>")",
      R"({"a": 1, "a": 2})",
      R"({"x": {"a": 1, "b": 2, "a": 3}, "y": 1})",
      "{",
      "{} trailing",
      R"({"n": 1e400})",
      "{\"bad utf8\": \"\xff\"}",
      R"({"lone": "\ud800"})",
      "  {\n\t\"spaced\" :  [ 1 ,2 ] }  ",
      // Flat objects of numbers, the common shape, and near misses of it.
      "{}",
      " {\r\n} ",
      R"({"tiny": 1e-400, "neg": -0, "e": -1.5E+3, "x": 0.30000000000000004})",
      R"({"a": 1,})",
      R"({"a" 1})",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": -})",
      R"({"a": 1} {})",
      R"({"<a>": 1})",
      R"({"k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,
          "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16, "k17": 17})",
  };
  // Runs to the longer table, the 30 snapshots, while the 13 names wrap around: case 13 uses name
  // 0 again, with name 3 as the hostname. The snapshots reach all three ways of appendSnapshot;
  // the last has 17 members, one more than the flat reader holds.
  for (size_t i = 0; i < std::max(names.size(), snapshots.size()); ++i) {
    store::Server s = baseServer();
    s.Name = names[i % names.size()];
    s.Hostname = names[(i + 3) % names.size()];
    s.LastResources = snapshots[i % snapshots.size()];
    // Even cases get a heartbeat and odd ones none, so the member is seen both present and
    // missing.
    if (i % 2 == 0) s.LastHeartbeatAt = SysTime(1797260400s + std::chrono::nanoseconds(i * 1000));
    // Case 0 stays on the whole second and case 1 adds .123456789; case 10 adds 1.23456789s, whose
    // last digit is a zero to be trimmed.
    s.CreatedAt += std::chrono::nanoseconds(i * 123456789);
    list.push_back(s);
  }
  // The whole list at once also checks the separators between servers.
  EXPECT_EQ(EncodeServerList(list), treeEncoding(list));
  // One at a time, so a mismatch names its case.
  for (const auto& s : list) {
    EXPECT_EQ(EncodeServerList({s}), treeEncoding({s}))
        << "name " << testing::PrintToString(s.Name) << " snapshot "
        << testing::PrintToString(s.LastResources.value_or("<none>"));
  }
}

// The encoder that keeps each server's record, over a sequence of lists that
// change as the kept server list does: each answer is a fresh encoding.
TEST(EncodeServerList, TheKeepingEncoderWritesWhatAFreshEncodingWrites) {
  std::vector<store::Server> list;
  for (int i = 0; i < 5; ++i) {
    store::Server s = baseServer();
    s.ID += std::to_string(i);
    s.Name = "host-" + std::to_string(i);
    list.push_back(s);
  }
  // The steps change the same list one after another, so their order matters: indexes shift once
  // the first server is erased, and list[0] near the end is the one just inserted.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"first", [] {}},
      {"unchanged", [] {}},
      {"a heartbeat",
       [&] {
         // The server gains two members it did not have, so its kept text is out of date and has
         // to be written again.
         list[1].LastHeartbeatAt = SysTime(1797260400s + 1us);
         list[1].LastResources = "{\"cpuPercent\": 1.5}";
       }},
      {"a later heartbeat of the same server",
       [&] { list[1].LastHeartbeatAt = SysTime(1797260401s); }},
      {"a status", [&] { list[2].Status = "offline"; }},
      {"a rename", [&] { list[3].Name = "h\xc3\xa9\x01\"x"; }},
      {"a server gone", [&] { list.erase(list.begin()); }},
      {"a new one first",
       [&] {
         store::Server s = baseServer();
         s.ID = "new";
         list.insert(list.begin(), s);
       }},
      {"an id reused by another record", [&] { list[0].CreatedAt += 1s; }},
      {"all gone", [&] { list.clear(); }},
  };
  // One encoder serves all the steps; a new one each time would never meet its own kept records.
  ServerListEncoder enc;
  for (const auto& step : steps) {
    step.change();
    // Compares the answers alone, not whether a kept text was reused. The fresh encoding is in
    // turn held against the tree by the other tests.
    EXPECT_EQ(enc.Encode(list), EncodeServerList(list)) << step.what;
  }
}

// The instants are picked for the edges of appendTime: the epoch itself, the nanosecond before it,
// fractions with and without trailing zeros, and both ends of the clock's range.
TEST(EncodeServerList, WritesTimesAsFormatRFC3339Does) {
  // The clock counts nanoseconds in 64 bits: 1677 to 2262.
  const std::vector<SysTime> times = {
      SysTime{},
      SysTime(-1ns),
      SysTime(1797260400s + 500ms),
      SysTime(1797260400s + 123456789ns),
      SysTime(1797260400s + 100ns),
      SysTime::min() + 1us,
      SysTime::max() - 1us,
  };

  std::vector<store::Server> list;
  for (SysTime t : times) {
    store::Server s = baseServer();
    s.CreatedAt = t;
    // The latest instant above lies 1us below the maximum, so this addition reaches the limit
    // without overflowing.
    s.LastHeartbeatAt = t + 1us;
    EXPECT_EQ(EncodeServerList({s}), treeEncoding({s})) << FormatRFC3339(t);
    list.push_back(s);
  }
  EXPECT_EQ(EncodeServerList(list), treeEncoding(list));
}

// Random names and mutated snapshots from a fixed seed: whatever bytes come from
// the database, both encoders agree.
TEST(EncodeServerList, MatchesTheTreeEncoderOnRandomInput) {
  std::mt19937 rng(20261215);
  // Adds JSON's own punctuation to the text bytes, so a changed snapshot often stays close to
  // valid JSON.
  const std::string alphabet =
      std::string(
          "aZ09 \"\\/<>&{}[]:,.-+eE\x01\x1f\x7f\x80\xbf\xc3\xa9\xe2\x80\xa8\xed\xf0\x9f\xff", 39) +
      std::string(1, '\0');
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The first seed is a flat object of numbers, the shape appendFlatNumbers takes; the second is
  // nested and holds strings, so it needs CompactWriter.
  const std::vector<std::string> seeds = {
      R"({"numCpus": 4, "cpuPercent": 12.5, "memPercent": 40.1, "diskPercent": 63.2})",
      R"({"a": [1, 2.5e3, "x\u00e9y"], "b": {"c": null, "d": true}})",
  };
  std::vector<store::Server> list;
  for (int i = 0; i < 3000; ++i) {
    store::Server s = baseServer();
    std::string name;
    for (size_t n = pick(12); n > 0; --n) name += alphabet[pick(alphabet.size())];
    s.Name = name;
    std::string snap = seeds[pick(seeds.size())];
    // Zero to two changes, so some snapshots stay valid as they were.
    for (size_t n = pick(3); n > 0; --n) {
      // The snapshot cannot be empty here, which pick requires: the seeds are long and at most two
      // characters are removed.
      size_t at = pick(snap.size());
      // Removes a byte, inserts one or overwrites one.
      switch (pick(3)) {
        case 0:
          snap.erase(at, 1);
          break;
        case 1:
          snap.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        default:
          snap[at] = alphabet[pick(alphabet.size())];
      }
    }
    s.LastResources = snap;
    // Any instant the clock holds, to the nanosecond.
    s.CreatedAt = SysTime(std::chrono::nanoseconds(
        std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng)));
    // A random nanosecond count almost never falls on a whole second, so one case in seven is cut
    // to one to reach the form without a fraction.
    if (i % 7 == 0)
      s.CreatedAt =
          SysTime(std::chrono::seconds(s.CreatedAt.time_since_epoch().count() / 1'000'000'000));
    ASSERT_EQ(EncodeServerList({s}), treeEncoding({s}))
        << "name " << testing::PrintToString(s.Name) << " snapshot "
        << testing::PrintToString(snap);
    list.push_back(std::move(s));
  }
  // The same 3000 servers once more as a single list, for the separators and the growth of the
  // buffer.
  EXPECT_EQ(EncodeServerList(list), treeEncoding(list));
}

// The live stream's snapshot and the one the server list shows (stored by the
// store's own encoder) are the same bytes, a used figure of 0 included.
TEST(EncodeServerList, TheSnapshotReadsTheSameInTheListAndTheStream) {
  // NumCPUs is not named and the used memory is set to 0, to set a left-out member beside a zero
  // that must be sent.
  store::ResourceSnapshot snap{.CPUPercent = 12.5,
                               .MemPercent = 40,
                               .DiskPercent = 1,
                               .TotalMemoryBytes = 1024,
                               .UsedMemoryBytes = 0,
                               .UsedDiskBytes = 7};
  store::Server s = baseServer();
  // nlohmann::json sorts members by name while ToJSON keeps its own order, so the two texts can
  // differ; below they are parsed and compared as values.
  s.LastResources = json::Dump(nlohmann::json(snap));
  std::string list = EncodeServerList({s});
  std::string stream = httpserver::EncodeJSON(ToJSON(snap));
  // The final comparison would also pass if both sides left the zero out, so its presence is
  // checked on its own.
  EXPECT_NE(stream.find("\"usedMemoryBytes\":0"), std::string::npos) << stream;
  auto parsed = nlohmann::json::parse(list)[0]["lastResources"];
  EXPECT_EQ(parsed, nlohmann::json::parse(stream)) << list << "\n" << stream;
}

}  // namespace
}  // namespace vl::api
