// The networks and volumes screens' rules: server chips, the network removal
// text, the volume filter, the type-to-confirm deletion, and the file
// browser's names, paths, order, upload check and text test.

#include <gtest/gtest.h>

#include "app/core/volume_logic.h"

namespace vl::app {
namespace {

VolumeSummary volume(std::string name, bool orphaned, std::string server = "s1") {
  VolumeSummary v;
  v.name = std::move(name);
  v.orphaned = orphaned;
  v.serverId = server;
  v.serverName = "name-" + server;
  v.driver = "local";
  return v;
}

TEST(VolumeLogic, ServerNamesKeepTheirPlaceAndTakeTheLatestName) {
  ServerNames names = {{"b", "old b"}};
  std::vector<VolumeSummary> vols = {volume("x", true, "a"), volume("y", true, "b"),
                                     volume("z", true, "a")};
  vols[1].serverName = "new b";
  names = mergeRecordServers(names, vols);
  EXPECT_EQ(names, (ServerNames{{"b", "new b"}, {"a", "name-a"}}));
  // A filtered answer removes nothing.
  names = mergeRecordServers(names, std::vector<VolumeSummary>{});
  EXPECT_EQ(names.size(), 2u);
}

TEST(VolumeLogic, NetworkRemovalTextAndShortIds) {
  NetworkSummary n;
  n.name = "web";
  n.serverName = "alpha";
  EXPECT_EQ(removeNetworkText(n), "This permanently deletes \"web\" from alpha.");
  n.containerIds = {"a", "b"};
  EXPECT_EQ(removeNetworkText(n),
            "This permanently deletes \"web\" from alpha.\n\nIt currently has 2 container(s) "
            "attached — removal will fail until they are disconnected.");
  EXPECT_EQ(shortContainerId("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(shortContainerId("abc"), "abc");
}

TEST(VolumeLogic, FilterBySearchAndOrphanedOnly) {
  std::vector<VolumeSummary> vols = {volume("Data-Main", false), volume("cache", true),
                                     volume("data-old", true), volume("logs", false, "local")};
  struct Case {
    std::string search;
    bool orphanedOnly;
    std::vector<size_t> want;
  } cases[] = {
      {"", false, {0, 1, 2, 3}}, {"  DATA ", false, {0, 2}},  // trimmed, any case, server order
      {"data", true, {2}},       {"", true, {1, 2}},
      {"local", false, {}},  // drivers and server names are not searched
      {"name-s1", false, {}},    {"a-m", false, {0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filterVolumes(vols, c.search, c.orphanedOnly), c.want)
        << "'" << c.search << "' " << c.orphanedOnly;
}

TEST(VolumeLogic, TypeToConfirmDeletion) {
  VolumeDeleteState d("pgdata");
  struct Case {
    QString typed;
    bool matches;
  } cases[] = {{"pgdata", true},   {"  pgdata\t", true}, {"PGDATA", false},
               {"pgdata2", false}, {"pg data", false},   {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(d.nameMatches(c.typed), c.matches) << c.typed.toStdString();
    EXPECT_EQ(d.canSubmit(c.typed, false), c.matches) << c.typed.toStdString();
  }
  EXPECT_FALSE(d.canSubmit("pgdata", true));  // busy

  // A refusal that is not "in use" offers nothing.
  d.refused(std::string("no such volume"), false);
  EXPECT_EQ(d.error(), "no such volume");
  EXPECT_FALSE(d.forceOffered());
  d.refused(std::nullopt, false);
  EXPECT_EQ(d.error(), "Delete failed");

  // "In use" (any case) offers forcing, which needs no typed name.
  d.started();
  EXPECT_FALSE(d.error());
  d.refused(std::string("volume \"pgdata\" is IN USE by container(s) [abc]"), false);
  EXPECT_TRUE(d.forceOffered());
  EXPECT_TRUE(d.canSubmit("", false));
  // A raised error leaves the offer.
  d.raised("ApiException(500): boom");
  EXPECT_TRUE(d.forceOffered());
  EXPECT_EQ(d.error(), "ApiException(500): boom");
  // A failed forced attempt withdraws it, even when the text says "in use".
  d.refused(std::string("volume is in use"), true);
  EXPECT_FALSE(d.forceOffered());
  EXPECT_FALSE(d.canSubmit("", false));
  EXPECT_TRUE(d.canSubmit("pgdata", false));
}

TEST(VolumeLogic, ListedAndUploadNames) {
  struct Case {
    std::string name;
    bool listedSafe, uploadSafe;
  } cases[] = {
      {"notes.txt", true, true},
      {".hidden", true, true},
      {"...", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, true},  // a picked file's name never holds NUL
      {"\xc3\xa9t\xc3\xa9", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeListedName(c.name), c.listedSafe) << c.name;
    if (c.name.find('\0') == std::string::npos) {
      EXPECT_EQ(isSafeUploadName(QString::fromStdString(c.name)) && !c.name.empty(), c.uploadSafe)
          << c.name;
    }
  }
  EXPECT_TRUE(volumeUploadAllowed("a.bin", kVolumeFileMaxBytes));
  EXPECT_FALSE(volumeUploadAllowed("a.bin", kVolumeFileMaxBytes + 1));
  EXPECT_FALSE(volumeUploadAllowed("a.bin", std::nullopt));  // length unreadable
  EXPECT_TRUE(volumeUploadAllowed("a.bin", 0));
  EXPECT_FALSE(volumeUploadAllowed("..", 10));
  EXPECT_FALSE(volumeUploadAllowed("", 10));
}

TEST(VolumeLogic, PathsGoDownAndUp) {
  EXPECT_EQ(joinVolumePath("", "etc"), "etc");
  EXPECT_EQ(joinVolumePath("etc", "app"), "etc/app");
  EXPECT_EQ(parentVolumePath("etc/app"), "etc");
  EXPECT_EQ(parentVolumePath("etc"), "");
  EXPECT_EQ(parentVolumePath(""), "");
}

TEST(VolumeLogic, EntriesDirectoriesFirstInCodeUnitOrder) {
  auto e = [](std::string name, bool dir) {
    return VolumeFileEntry{std::move(name), dir, false, 0};
  };
  // U+FF21 (one unit) sorts after U+1F600 (a surrogate pair, 0xD83D first)
  // by UTF-16 units, the other way round by UTF-8 bytes.
  std::vector<VolumeFileEntry> entries = {
      e("b.txt", false), e("zeta", true),          e("Alpha", true), e("a.txt", false),
      e("B.txt", false), e("\xef\xbc\xa1", false), e("beta", true),  e("\xf0\x9f\x98\x80", false),
  };
  std::vector<std::string> got;
  for (size_t i : sortVolumeEntries(entries)) got.push_back(entries[i].name);
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "beta", "zeta", "B.txt", "a.txt", "b.txt",
                                           "\xf0\x9f\x98\x80", "\xef\xbc\xa1"}));
}

TEST(VolumeLogic, TextOrBinary) {
  struct Case {
    QByteArray bytes;
    std::optional<QString> text;
  } cases[] = {
      {"hello\n", QString("hello\n")},
      {"", QString("")},
      {"caf\xc3\xa9", QString::fromUtf8("caf\xc3\xa9")},
      {QByteArray("a\0b", 3), std::nullopt},            // valid UTF-8 with NUL
      {"\xff\xfe", std::nullopt},                       // invalid bytes
      {"caf\xc3", std::nullopt},                        // cut sequence
      {"\xc0\xaf", std::nullopt},                       // overlong "/"
      {"\xed\xa0\x80", std::nullopt},                   // an encoded surrogate
      {"\xef\xbb\xbfx", QString(QChar(0xFEFF)) + "x"},  // the mark is kept
  };
  for (const auto& c : cases) EXPECT_EQ(volumeFileText(c.bytes), c.text) << c.bytes.toHex().data();
}

}  // namespace
}  // namespace vl::app
