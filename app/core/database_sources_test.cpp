// Which databases and backups the detail screen offers as a migration,
// refresh or clone source.

#include <gtest/gtest.h>

#include "app/core/database_sources.h"

namespace vl::app {
namespace {

// Pins the rules that choose a source for a database operation, both from a list of instances and
// from backups. db builds an instance from the five fields the first test varies, with app as the
// default user and database name, and ids reduces the chosen instances to their ids so that a
// failure prints readable names. The second test runs a table of single backups and then a list in
// which two backups qualify.
DatabaseInstance db(std::string id, std::string engine, std::string version,
                    std::string admin = "app", std::string name = "app") {
  DatabaseInstance i;
  i.id = std::move(id);
  i.engine = std::move(engine);
  i.version = std::move(version);
  i.adminUsername = std::move(admin);
  i.databaseName = std::move(name);
  return i;
}

// Keeps the order of the input, so the comparisons below check the order of the candidates as well
// as which ones are chosen.
std::vector<std::string> ids(const std::vector<DatabaseInstance>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d.id);
  return out;
}

TEST(DatabaseSources, MigrationTakesOlderPostgresMajorsAndRefreshTakesTwins) {
  DatabaseInstance me = db("me", "postgresql", "16.2");
  // The list contains me itself, so the expected results also prove that an instance is not
  // offered as its own source.
  std::vector<DatabaseInstance> all = {
      me,
      db("old", "postgresql", "15.6"),
      db("older", "postgresql", "13"),
      db("twin", "postgresql", "16.4"),
      db("newer", "postgresql", "17.0"),
      db("mysql", "mysql", "8.0"),
      db("other-user", "postgresql", "16.1", "root"),
      db("other-db", "postgresql", "16.1", "app", "shop"),
  };
  EXPECT_EQ(ids(databaseMigrateCandidates(all, me)), (std::vector<std::string>{"old", "older"}));
  // Twin shares major 16, user and database name; other-user and other-db each differ from me in
  // just one of these.
  EXPECT_EQ(ids(databaseRefreshCandidates(all, me)), (std::vector<std::string>{"twin"}));
}

TEST(DatabaseSources, BackupRules) {
  struct Case {
    std::string status, format;
    bool quiesced, migrate, refresh, clone;
  } cases[] = {
      {"completed", "postgres_custom", false, true, false, false},
      {"completed", "postgres_custom", true, true, true, false},
      {"completed", "volumes", true, false, true, true},
      {"completed", "volumes", false, false, false, false},
      {"running", "volumes", true, false, false, false},
      {"failed", "postgres_custom", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.format + (c.quiesced ? " quiesced" : ""));
    Backup b;
    b.status = c.status;
    b.format = c.format;
    b.quiesced = c.quiesced;
    EXPECT_EQ(databaseMigrateSource(b), c.migrate);
    EXPECT_EQ(databaseRefreshSource(b), c.refresh);
    std::vector<Backup> one = {b};
    EXPECT_EQ(databaseCloneSource(one) != nullptr, c.clone);
  }
  // Live is completed but not quiesced, so it is passed over although it stands first; of the two
  // that qualify, the earlier one wins.
  Backup live, first, second;
  live.status = first.status = second.status = "completed";
  live.format = first.format = second.format = "volumes";
  first.quiesced = second.quiesced = true;
  first.id = "first";
  second.id = "second";
  std::vector<Backup> several = {live, first, second};
  ASSERT_NE(databaseCloneSource(several), nullptr);
  EXPECT_EQ(databaseCloneSource(several)->id, "first");
  EXPECT_EQ(databaseCloneSource({}), nullptr);
}

}  // namespace
}  // namespace vl::app
