/*
 * Checks the catalog through its public calls alone: lookups and JSON, Normalize's defaults and
 * refusals, Render's Compose text, and the credential commands. Options start from a valid name
 * and take the path a deployment takes, first Normalize and then Render, since Render expects
 * completed options. The rendered text is parsed back into a document, so the assertions look at
 * services and values and not at layout. Commands are built but not run: the tests read their
 * argument lists and standard input. Loops over the whole catalog hold the general rules, and
 * tables of cases pin single engines.
 */
#include "internal/quorlane/dbcatalog/catalog.h"

#include <gtest/gtest.h>

#include "internal/shared/compose/interpolate.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/compose/yaml.h"

namespace vl::dbcatalog {
namespace {

using namespace std::chrono_literals;
namespace y = compose::yaml;

// Only the name is set, and "orders" fits the name pattern. The fields left empty or zero are what
// Normalize takes as "use the default", so a test changes just the field it is about.
Options named(std::string name = "orders") {
  Options o;
  o.Name = std::move(name);
  return o;
}

// The id must be one the catalog holds: Get answers nullptr for an unknown one, and the result is
// used at once.
Result<Options> normalize(std::string_view engine, Options o) {
  return Get(engine)->Normalize(std::move(o));
}

// An accepted choice gives the empty text, so one table can hold both refusals and acceptances.
std::string normalizeError(std::string_view engine, Options o) {
  auto r = normalize(engine, std::move(o));
  return r ? "" : r.error().Message();
}

// The rendered document of one engine for the given options.
struct Rendered {
  Plan plan;
  y::Document doc;
  // The service must exist in the document when its result is used further, as list and env do; a
  // test for a missing key asks the node itself and compares with nullptr.
  const y::Node* service(std::string_view name) const {
    return doc.Root()->Get("services")->Get(name);
  }
  // The texts are copied into strings, so a call such as render(...).list(...) stays valid after
  // the temporary document is gone. A key the service lacks gives an empty list.
  std::vector<std::string> list(std::string_view svc, std::string_view key) const {
    std::vector<std::string> out;
    auto* n = service(svc)->Get(key);
    if (!n) return out;
    // A health check is a mapping whose command stands one level down, under "test"; the other
    // keys asked for are sequences themselves.
    if (key == "healthcheck") n = n->Get("test");
    for (auto* i : n->items) out.emplace_back(i->Text());
    return out;
  }
  std::string env(std::string_view svc, std::string_view var) const {
    auto* e = service(svc)->Get("environment");
    auto* v = e ? e->Get(var) : nullptr;
    return v ? std::string(v->Text()) : "<none>";
  }
};

// Normalize runs first because it fills in the version, ports and sizes Render works from. The
// checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
// returning Rendered cannot do.
Rendered render(std::string_view engine, Options o) {
  auto n = Get(engine)->Normalize(std::move(o));
  EXPECT_TRUE(n) << (n ? "" : n.error().Message());
  auto p = Get(engine)->Render(*n);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  Rendered r{*p, {}};
  auto d = y::Read(r.plan.ComposeYAML);
  EXPECT_TRUE(d);
  r.doc = std::move(*d);
  return r;
}

TEST(Catalog, RecordsLookupAndJSON) {
  ASSERT_EQ(All().size(), 19u);
  EXPECT_EQ(All().front().ID, "postgresql");
  EXPECT_EQ(All().back().ID, "chroma");
  // Ids match exactly, letter case included.
  EXPECT_EQ(Get("PostgreSQL"), nullptr);
  ASSERT_NE(Get("timescaledb"), nullptr);
  // The pointers themselves are compared: TimescaleDB uses the very same command set as
  // PostgreSQL, so a change to one changes both.
  EXPECT_EQ(Get("timescaledb")->commands, Get("postgresql")->commands);
  EXPECT_EQ(Get("mysql")->DefaultVersion(), "8.4");
  EXPECT_EQ(Get("mssql")->DefaultVersion(), "2022-latest");
  EXPECT_EQ(Get("influxdb")->DefaultVersion(), "2.8");

  auto pg = ToJSON(*Get("postgresql"));
  // Keys that have nothing to say for an engine are left out of its JSON, not written as empty or
  // false.
  for (auto key : {"extraPorts", "notes", "editions", "highAvailability", "fixedUsername",
                   "requiresLicenseAcceptance"})
    EXPECT_FALSE(pg.contains(key)) << key;
  for (auto key : {"architectures", "usernameAllowed", "databaseNameAllowed", "rotation",
                   "temporaryUsers", "license", "connectionScheme"})
    EXPECT_TRUE(pg.contains(key)) << key;
  EXPECT_EQ(pg["versions"][0].dump(), R"x({"tag":"18","label":"18 (latest)"})x");
  // The library prints a double of 1 as "1.0", so the text "1" shows that a whole CPU count is
  // written as an integer.
  EXPECT_EQ(pg["defaultCpus"].dump(), "1");
  EXPECT_EQ(ToJSON(*Get("mssql"))["defaultCpus"].dump(), "2");
  EXPECT_EQ(ToJSON(*Get("mssql"))["requiresLicenseAcceptance"], true);
  // Keys in their declared order.
  EXPECT_EQ(pg.begin().key(), "id");
  // The ordered JSON type keeps the order of insertion; the default one would sort the keys, and
  // "id" would no longer come first.
  EXPECT_EQ((--pg.end()).key(), "connectionScheme");

  for (const auto& e : All()) EXPECT_TRUE(e.SupportsArch("")) << e.ID;
  std::vector<std::string> arm;
  for (const auto& e : All()) {
    // The ids are collected in catalog order, so the list compared below also depends on that
    // order.
    if (e.SupportsArch("arm")) arm.push_back(e.ID);
    EXPECT_EQ(e.SupportsArch("arm64"), e.ID != "mssql") << e.ID;
  }
  EXPECT_EQ(arm, (std::vector<std::string>{"postgresql", "redis", "valkey", "memcached"}));
}

TEST(Catalog, PostgresMinorPinsAndPorts) {
  const auto& pg = *Get("postgresql");
  struct Case {
    std::string tag;
    bool ok;
    std::string data;
  };
  // A pin needs a listed major and a minor of at most three digits: 18.123 passes, 16.1234 does
  // not, and 9.6 and 14.2 fail because their majors are not listed. The pin takes over its major's
  // data path, so 18.2 has the path of 18, while 16.9 has an empty one and falls back to the
  // engine's.
  for (const auto& c : std::vector<Case>{{"16.9", true, ""},
                                         {"18.123", true, "/var/lib/postgresql"},
                                         {"18.2", true, "/var/lib/postgresql"},
                                         {"15.7", true, ""},
                                         {"9.6", false, ""},
                                         {"16.1234", false, ""},
                                         {"14.2", false, ""}}) {
    auto v = pg.version(c.tag);
    ASSERT_EQ(bool(v), c.ok) << c.tag;
    if (v) {
      EXPECT_EQ(v->dataPath, c.data) << c.tag;
    }
  }
  // Sharing PostgreSQL's commands does not bring its minor pins along.
  EXPECT_FALSE(Get("timescaledb")->version("17.4"));

  auto q = Get("qdrant")->ExtraHostPorts(6400);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ToJSON(q).dump(), R"([{"name":"gRPC","container":6334,"host":6401}])");
  // An engine without extra ports answers an empty list, which must be "[]" in JSON and not null.
  EXPECT_EQ(ToJSON(pg.ExtraHostPorts(5432)).dump(), "[]");
  // An extra port keeps a fixed distance from the main one. For CockroachDB it is 18177 lower:
  // 26300 - 18177 = 8123. The same distance turns main port 1024 into the -17153 that Normalize
  // refuses further down.
  EXPECT_EQ(Get("cockroachdb")->ExtraHostPorts(26300)[0].Host, 8123);
}

TEST(Catalog, ConnectionStrings) {
  struct Case {
    std::string engine, db, want;
  };
  // The rows cover what differs between engines: ClickHouse leaves the database name out,
  // Cassandra has no scheme at all, and MongoDB adds authSource=admin whether or not a database
  // stands before it.
  for (const auto& c : std::vector<Case>{
           {"postgresql", "app", "postgresql://u:<password>@h:5:1/app"},
           {"clickhouse", "app", "http://h:5:1"},
           {"cassandra", "", "h:5:1"},
           {"mongodb", "", "mongodb://u:<password>@h:5:1?authSource=admin"},
           {"mongodb", "app", "mongodb://u:<password>@h:5:1/app?authSource=admin"},
           {"qdrant", "", "http://h:5:1"},
           {"redis", "", "redis://u:<password>@h:5:1"},
           {"mssql", "", "sqlserver://u:<password>@h:5:1?encrypt=true&trustServerCertificate=true"},
       }) {
    // Host "h:5" keeps the table short: the port follows it.
    EXPECT_EQ(Get(c.engine)->ConnectionString("h:5", 1, "u", c.db), c.want) << c.engine;
  }
}

TEST(Normalize, DefaultsAndRefusals) {
  // Nothing but the name is given, so each value checked below is a default.
  auto pg = normalize("postgresql", named());
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->Version, "18");
  EXPECT_EQ(pg->Profile, "development");
  EXPECT_EQ(pg->Access, "local");
  EXPECT_EQ(pg->Port, 5432);
  EXPECT_EQ(pg->Username, "dbadmin");
  EXPECT_EQ(pg->DatabaseName, "app");
  EXPECT_EQ(pg->MemoryMB, 1024);
  EXPECT_EQ(pg->CPUs, 1);
  EXPECT_EQ(pg->StorageGB, 10);

  const std::string nameMsg =
      "name must be 3-40 lowercase letters, digits or hyphens, starting with a letter";
  // Applies one change to otherwise valid options, so the refusal a case expects comes from that
  // change and not from some other field.
  auto with = [](auto f) {
    Options o = named();
    f(o);
    return o;
  };
  struct Case {
    std::string engine;
    Options opts;
    std::string want;  // empty: accepted
  };
  // Limits are tried on both sides where that tells something: 40 letters pass and 41 fail, 0.25
  // CPUs pass and 0.2 fail, 64 pass and 64.5 fail. Messages are compared in full because they are
  // shown to the user as they stand.
  std::vector<Case> cases = {
      {"postgresql", named("ab"), nameMsg},
      {"postgresql", named(std::string(41, 'a')), nameMsg},
      {"postgresql", named(std::string(40, 'a')), ""},
      {"postgresql", named("1abc"), nameMsg},
      {"postgresql", named("abc-"), nameMsg},
      {"postgresql", with([](Options& o) { o.Version = "12"; }),
       "version \"12\" is not offered for PostgreSQL"},
      {"postgresql", with([](Options& o) { o.Profile = "staging"; }),
       "profile must be development or production"},
      {"postgresql", with([](Options& o) { o.Access = "public"; }),
       "access must be local or remote"},
      {"postgresql", with([](Options& o) { o.Port = 1023; }),
       "port must be between 1024 and 65535"},
      {"postgresql", with([](Options& o) { o.Port = 65536; }),
       "port must be between 1024 and 65535"},
      {"cockroachdb", with([](Options& o) { o.Port = 1024; }),
       "with port 1024, the DB Console port would be -17153, outside 1024-65535; choose a "
       "different port"},
      {"postgresql", with([](Options& o) { o.Username = "bad-name"; }),
       "administrator username must start with a letter or underscore and contain only letters, "
       "digits and underscores"},
      {"postgresql", with([](Options& o) { o.Username = "PG_monitor"; }),
       "\"PG_monitor\" is reserved by PostgreSQL; choose another administrator username"},
      {"postgresql", with([](Options& o) { o.Username = "postgres"; }), ""},
      {"mysql", with([](Options& o) { o.Username = "root"; }), ""},
      {"clickhouse", with([](Options& o) { o.Username = "default"; }),
       "\"default\" is reserved by ClickHouse; choose another administrator username"},
      {"mongodb", with([](Options& o) { o.Username = "__system"; }),
       "\"__system\" is reserved by MongoDB; choose another administrator username"},
      {"mongodb", with([](Options& o) { o.DatabaseName = "my-db"; }),
       "initial database must start with a letter or underscore and contain only letters, "
       "digits and underscores"},
      {"influxdb", with([](Options& o) { o.DatabaseName = "1x"; }),
       "bucket must start with a letter or underscore and contain only letters, digits and "
       "underscores"},
      {"postgresql", with([](Options& o) { o.MemoryMB = -5; }),
       "PostgreSQL needs at least 256 MB of memory"},
      {"postgresql", with([](Options& o) { o.MemoryMB = kMaxMemoryMB + 1; }),
       "memory limit must be at most 4194304 MB"},
      {"postgresql", with([](Options& o) { o.CPUs = 0.25; }), ""},
      {"postgresql", with([](Options& o) { o.CPUs = 64; }), ""},
      {"postgresql", with([](Options& o) { o.CPUs = 0.2; }),
       "CPU limit must be between 0.25 and 64"},
      {"postgresql", with([](Options& o) { o.CPUs = 64.5; }),
       "CPU limit must be between 0.25 and 64"},
      {"postgresql", with([](Options& o) { o.StorageGB = 65537; }),
       "storage must be between 1 and 65536 GB"},
      {"postgresql", with([](Options& o) { o.HighAvailability = true; }),
       "PostgreSQL does not offer a high-availability option"},
      {"cassandra", with([](Options& o) { o.HighAvailability = true; }), ""},
      {"valkey", with([](Options& o) { o.HighAvailability = true; }), ""},
      {"mssql", with([](Options& o) { o.Edition = "express"; }),
       "Microsoft SQL Server requires accepting its license terms"},
      {"mssql", with([](Options& o) {
         // The licence is checked before the edition, as the case above shows with the same
         // edition. Without acceptance this case would stop there and not reach the edition list,
         // where "express" fails because the match is case-sensitive.
         o.Edition = "express";
         o.AcceptLicense = true;
       }),
       "edition must be one of Developer, Express, Standard, Enterprise"},
  };
  // Reserved names are refused in any letter case, as "root" and "ROOT" show, and the message
  // repeats the spelling the user typed. The reference to u is harmless: the inner function runs
  // at once, inside this step of the loop.
  for (const auto& u : {"root", "ROOT", "admin", "public", "node"})
    cases.push_back({"cockroachdb", with([&](Options& o) { o.Username = u; }),
                     fmt::format("\"{}\" is reserved by CockroachDB; choose another administrator "
                                 "username",
                                 u)});
  for (const auto& c : cases) EXPECT_EQ(normalizeError(c.engine, c.opts), c.want) << c.engine;

  // Choices an engine has no use for are replaced, not refused: the username becomes the fixed
  // "sa" and the database name is emptied. The edition left open becomes Developer.
  auto mssql = normalize("mssql", with([](Options& o) {
                           o.Username = "boss";
                           o.DatabaseName = "x";
                           o.AcceptLicense = true;
                         }));
  ASSERT_TRUE(mssql);
  EXPECT_EQ(mssql->Username, "sa");
  EXPECT_EQ(mssql->DatabaseName, "");
  EXPECT_EQ(mssql->Edition, "Developer");
  // Memcached keeps nothing on disk, so the 100 GB asked for become 0 and the choice is still
  // accepted.
  auto mc = normalize("memcached", with([](Options& o) { o.StorageGB = 100; }));
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->StorageGB, 0);
}

// Every "$" of a rendered text stands before a variable the deployment
// defines, or is doubled for the container's shell: the loader would put the
// empty text in place of any other reference, without a word.
void expectOnlyDefinedVariables(const y::Node* n, const compose::Variables& vars,
                                const std::string& path, const std::string& engine) {
  // Interpolate fails on a malformed reference and sets the flag for one without a variable;
  // either counts as a failure here. The path, such as ".services.db.command.2", serves only to
  // find the place in the message.
  if (n->IsScalar()) {
    bool unset = false;
    auto t = compose::Interpolate(n->value, vars, &unset);
    EXPECT_TRUE(t && !unset) << engine << ": " << path << ": " << n->value;
  } else if (n->IsSequence()) {
    for (size_t i = 0; i < n->items.size(); ++i)
      expectOnlyDefinedVariables(n->items[i], vars, path + "." + std::to_string(i), engine);
  } else if (n->IsMapping()) {
    for (const auto& e : n->entries) {
      // Keys that begin with "x-" are Compose extension fields, not part of any service's
      // settings, so what stands below them is not walked.
      if (e.key->Text().starts_with("x-")) continue;
      expectOnlyDefinedVariables(e.value, vars, path + "." + std::string(e.key->Text()), engine);
    }
  }
}

// Every engine, profile, access and high-availability choice renders a text
// the Compose loader accepts, referring to its credentials only by variable
// and to no variable the deployment lacks.
TEST(Render, EveryEngineLoadsAndHoldsNoCredential) {
  for (const auto& e : All()) {
    using SV = std::string_view;
    // Four pairs, each with and without high availability, make eight renders for an engine that
    // offers it and four for one that does not.
    for (auto [profile, access] : {std::pair<SV, SV>{"development", "local"},
                                   {"development", "remote"},
                                   {"production", "local"},
                                   {"production", "remote"}}) {
      for (bool ha : {false, true}) {
        // Normalize refuses high availability for an engine without that option, so the
        // combination is skipped and not counted as a failure.
        if (ha && e.HighAvailability.empty()) continue;
        Options o = named();
        o.Profile = std::string(profile);
        o.HighAvailability = ha;
        o.Access = std::string(access);
        // Set for every engine alike: the ones without licence terms accept the options all the
        // same.
        o.AcceptLicense = true;
        // The default edition is Developer, which Render refuses for a production profile.
        if (e.ID == "mssql" && profile == "production") o.Edition = "Express";
        auto n = e.Normalize(o);
        ASSERT_TRUE(n) << e.ID << " " << n.error().Message();
        auto p = e.Render(*n);
        ASSERT_TRUE(p) << e.ID << " " << p.error().Message();
        std::map<std::string, std::string> vars;
        // Only the plan's secrets are defined as variables. A template that refers to any other
        // name therefore fails the walk below.
        for (const auto& s : p->Secrets) vars[s.EnvVar] = "Sentinel9Value";
        compose::LoadOptions lo;
        lo.project_name = "t";
        lo.environment = vars;
        auto project = compose::Load(p->ComposeYAML, lo);
        ASSERT_TRUE(project) << e.ID << " " << project.error().Message() << "\n" << p->ComposeYAML;
        auto doc = y::Read(p->ComposeYAML);
        ASSERT_TRUE(doc);
        // The walk needs the text as rendered. In the loaded project the references are already
        // replaced, so a missing variable would look like an empty value.
        expectOnlyDefinedVariables(doc->Root(), vars, "", e.ID);
        EXPECT_EQ(p->ComposeYAML.find("Sentinel9Value"), std::string::npos);
        bool primary = false;
        for (const auto& svc : project->services) {
          // Collected over all services: the plan must name one that the document really has, and
          // the check after the loop fails if none matched.
          primary |= svc.name == p->Service;
          EXPECT_EQ(svc.restart, profile == "production" ? "always" : "unless-stopped") << e.ID;
          // Side services carry the engine label as well, and at() throws if it is missing, which
          // also fails the test.
          EXPECT_EQ(svc.labels.at("io.vantorelwick.database.engine"), e.ID);
        }
        EXPECT_TRUE(primary) << e.ID;
        // A health test or command that names a credential reads it from
        // the container's environment; the value itself appears nowhere.
        for (const auto& s : p->Secrets)
          EXPECT_NE(p->ComposeYAML.find("${" + s.EnvVar + "}"), std::string::npos) << e.ID;
      }
    }
  }
}

TEST(Render, Templates) {
  auto pg = render("postgresql", named());
  // Settings stand at the even positions after the program's name, each behind its flag: 1 + 2 * 6
  // = 13 entries. The two memory settings follow the 1024 MB default, a quarter of it (256) and
  // three quarters (768).
  EXPECT_EQ(pg.list("db", "command").size(), 13u);
  EXPECT_EQ(pg.list("db", "command")[2], "shared_buffers=256MB");
  EXPECT_EQ(pg.list("db", "command")[4], "effective_cache_size=768MB");
  EXPECT_EQ(pg.env("db", "POSTGRES_INITDB_ARGS"), "<none>");
  EXPECT_EQ(pg.env("db", "POSTGRES_PASSWORD"), "${DB_PASSWORD}");
  EXPECT_EQ(pg.list("db", "ports"), (std::vector<std::string>{"127.0.0.1:5432:5432"}));
  // Entry 0 of a Compose health test names its form, so the command to run is entry 1.
  EXPECT_EQ(pg.list("db", "healthcheck")[1], "pg_isready -U dbadmin -d app");
  ASSERT_EQ(pg.plan.Secrets.size(), 1u);
  EXPECT_EQ(pg.plan.Secrets[0].Name, "Administrator password");
  EXPECT_EQ(pg.plan.Service, "db");
  EXPECT_EQ(pg.plan.Warnings.size(), 1u);

  Options prodOpts = named();
  prodOpts.Profile = "production";
  // An odd limit shows the rounding: the reservation is half of it in whole megabytes, 1025 / 2 =
  // 512.
  prodOpts.MemoryMB = 1025;
  auto prod = render("postgresql", prodOpts);
  auto cmd = prod.list("db", "command");
  // Production adds two settings to the six of development: 1 + 2 * 8 = 17 entries.
  ASSERT_EQ(cmd.size(), 17u);
  EXPECT_EQ(cmd[6], "max_connections=200");
  EXPECT_EQ(cmd[16], "log_checkpoints=on");
  EXPECT_EQ(prod.env("db", "POSTGRES_INITDB_ARGS"), "--data-checksums");
  auto* res = prod.service("db")->Get("deploy")->Get("resources");
  EXPECT_EQ(res->Get("reservations")->Get("memory")->Text(), "512M");
  EXPECT_EQ(res->Get("limits")->Get("cpus")->Text(), "1");
  auto* hc = prod.service("db")->Get("healthcheck");
  EXPECT_EQ(hc->Get("interval")->Text(), "10s");
  EXPECT_EQ(hc->Get("retries")->Text(), "6");
  // The text "6" would be the same for a quoted string, so the tag is checked too: the number must
  // be written as an integer.
  EXPECT_EQ(hc->Get("retries")->tag, y::kIntTag);

  Options rootOpts = named();
  // "Root" counts as root whatever its letter case. The password then goes to the root variable
  // alone, and no second user is declared.
  rootOpts.Username = "Root";
  auto root = render("mysql", rootOpts);
  EXPECT_EQ(root.env("db", "MYSQL_ROOT_PASSWORD"), "${DB_PASSWORD}");
  EXPECT_EQ(root.env("db", "MYSQL_USER"), "<none>");
  auto maria = render("mariadb", named());
  EXPECT_EQ(maria.env("db", "MARIADB_PASSWORD"), "${DB_PASSWORD}");
  EXPECT_EQ(maria.list("db", "healthcheck").size(), 4u);
  EXPECT_EQ(maria.list("db", "command")[0], "mariadbd");

  Options mssql = named();
  mssql.AcceptLicense = true;
  mssql.Profile = "production";
  // Normalize accepts this combination and fills in Developer; it is Render that refuses it for
  // production.
  auto devFails = Get("mssql")->Render(*Get("mssql")->Normalize(mssql));
  ASSERT_FALSE(devFails);
  EXPECT_EQ(devFails.error().Message(),
            "the Developer edition is licensed for development and testing only; choose Express, "
            "Standard or Enterprise for a production profile");
  mssql.Edition = "Express";
  EXPECT_EQ(render("mssql", mssql).env("db", "MSSQL_PID"), "Express");

  // The cache is half of what remains after 1024 MB, in GB, and not below 0.25. For 3000 MB that
  // is (3000 - 1024) / 2 = 988 MB, or 0.96 GB; for 1024 MB nothing remains and the lower bound
  // applies.
  for (auto [mem, want] :
       {std::pair{1024, "0.25"}, {1536, "0.25"}, {2048, "0.50"}, {3000, "0.96"}, {4096, "1.50"}}) {
    Options o = named();
    o.MemoryMB = mem;
    EXPECT_EQ(render("mongodb", o).list("db", "command")[2], want) << mem;
  }
  // The heap is half the memory, capped at 8192 MB, and the young generation is a quarter of the
  // heap. 4096 MB gives 2048 and 512; 20000 MB would give 10000, so the cap makes it 8192 and
  // 2048.
  for (auto [mem, heap, young] :
       {std::tuple{2048, "1024M", "256M"}, {4096, "2048M", "512M"}, {20000, "8192M", "2048M"}}) {
    Options o = named();
    o.MemoryMB = mem;
    o.HighAvailability = true;
    auto c = render("cassandra", o);
    EXPECT_EQ(c.env("cassandra", "MAX_HEAP_SIZE"), heap);
    EXPECT_EQ(c.env("cassandra", "HEAP_NEWSIZE"), young);
    // The second node is sized like the first but has a volume of its own, since two nodes cannot
    // share one data directory.
    EXPECT_EQ(c.env("cassandra-2", "MAX_HEAP_SIZE"), heap);
    EXPECT_EQ(c.list("cassandra-2", "volumes"),
              (std::vector<std::string>{"cassandra2:/var/lib/cassandra"}));
  }

  Options ha = named();
  ha.HighAvailability = true;
  auto vk = render("valkey", ha);
  EXPECT_NE(vk.service("valkey-replica"), nullptr);
  EXPECT_EQ(
      vk.service("valkey-replica")->Get("depends_on")->Get("valkey")->Get("condition")->Text(),
      "service_healthy");
  // The replica publishes no port, so clients on the host reach only the primary.
  EXPECT_EQ(vk.service("valkey-replica")->Get("ports"), nullptr);
  // With "-" the server reads its configuration from standard input, which keeps the password off
  // its command line. The doubled "$$" in the health check leaves the variable for the container's
  // shell to expand.
  EXPECT_NE(vk.list("valkey", "command")[2].find("valkey-server -"), std::string::npos);
  EXPECT_NE(
      vk.list("valkey", "healthcheck")[1].find("REDISCLI_AUTH=\"$$VALKEY_PASSWORD\" valkey-cli"),
      std::string::npos);
  ASSERT_NE(vk.doc.Root()->Get("volumes")->Get("valkeyreplica"), nullptr);

  // Two threads for each CPU and at least one: 1.5 CPUs give 3, while 0.25 would give half a
  // thread and becomes 1.
  for (auto [cpus, threads] : {std::pair{0.25, "1"}, {1.5, "3"}}) {
    Options o = named();
    o.CPUs = cpus;
    auto m = render("memcached", o);
    EXPECT_EQ(m.list("memcached", "command")[6], threads);
    EXPECT_EQ(m.doc.Root()->Get("volumes"), nullptr);
    EXPECT_TRUE(m.plan.Warnings.empty());
  }
  // Here the CPU count itself is cut to a whole number, again with at least one thread: 2.9 gives
  // 2 and 0.5 gives 1.
  for (auto [cpus, threads] : {std::pair{0.5, "1"}, {2.9, "2"}}) {
    Options o = named();
    o.CPUs = cpus;
    EXPECT_EQ(render("duckdb", o).env("gigapi", "DUCKDB_THREAD_LIMIT"), threads);
  }
  // Sizes far above the defaults show that the side containers do not grow with the user's choice:
  // they stay at 0.5 CPU and 512 MB, with half of that reserved.
  Options big = named();
  big.MemoryMB = 65536;
  big.CPUs = 16;
  big.Profile = "production";
  auto mv = render("milvus", big);
  EXPECT_TRUE(mv.plan.Secrets.empty());
  for (auto side : {"etcd", "minio"}) {
    auto* r = mv.service(side)->Get("deploy")->Get("resources");
    EXPECT_EQ(r->Get("limits")->Get("cpus")->Text(), "0.5");
    EXPECT_EQ(r->Get("limits")->Get("memory")->Text(), "512M");
    EXPECT_EQ(r->Get("reservations")->Get("memory")->Text(), "256M");
  }
  // InfluxDB has two credentials, the administrator's password first and the token second; the
  // test pins that order.
  auto influx = render("influxdb", named());
  ASSERT_EQ(influx.plan.Secrets.size(), 2u);
  EXPECT_EQ(influx.plan.Secrets[0].EnvVar, "DB_PASSWORD");
  EXPECT_EQ(influx.plan.Secrets[1].Kind, "token");
  // Qdrant's credential belongs to no user, so its username is empty, while Weaviate's is tied to
  // the administrator.
  EXPECT_EQ(render("qdrant", named()).plan.Secrets[0].Username, "");
  EXPECT_EQ(render("weaviate", named()).plan.Secrets[0].Username, "dbadmin");

  Options remote = named();
  remote.Access = "remote";
  auto cs = render("memcached", remote);
  ASSERT_EQ(cs.plan.Warnings.size(), 1u);
  EXPECT_EQ(cs.plan.Warnings[0],
            "Memcached has no authentication in this configuration; remote access exposes it to "
            "anyone who can reach port 11211");
  auto ch = render("chroma", remote);
  ASSERT_EQ(ch.plan.Warnings.size(), 2u);
  EXPECT_NE(ch.plan.Warnings[1].find("storage allocation"), std::string::npos);
  EXPECT_EQ(render("clickhouse", remote).list("clickhouse", "ports"),
            (std::vector<std::string>{"0.0.0.0:8123:8123", "0.0.0.0:9000:9000"}));
  // The same options render the same text.
  EXPECT_EQ(render("cassandra", ha).plan.ComposeYAML, render("cassandra", ha).plan.ComposeYAML);
}

// Values a command must carry: the generator's kind of password.
const CommandContext kCtx{"dbadmin", "app", "Curr3ntPassw0rdCurr3ntPassw0rdAb",
                          "N3wPassw0rdN3wPassw0rdN3wPassw0r", "T0kenT0kenT0kenT0kenT0kenT0ken12"};

// No credential stands on any command line, whatever the engine.
TEST(Commands, CredentialsTravelOnStdinOnly) {
  const auto exp = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // Letters and digits only, or the builders would refuse it, and different from the values in
  // kCtx, so a match below tells which credential was found.
  const std::string tempPw = "TempPassw0rdTempPassw0rdTempPass";
  int built = 0;
  for (const auto& e : All()) {
    std::vector<Result<Command>> cmds = {e.RotateCommand(kCtx),
                                         e.CreateTemporaryUserCommand(kCtx, "tmp_abc", tempPw, exp),
                                         e.DropTemporaryUserCommand(kCtx, "tmp_abc")};
    // What the record announces and what can be built must agree in both directions.
    EXPECT_EQ(bool(cmds[0]), e.Rotation == "exec") << e.ID;
    EXPECT_EQ(bool(cmds[1]), e.TemporaryUsers) << e.ID;
    EXPECT_EQ(bool(cmds[2]), e.TemporaryUsers) << e.ID;
    for (auto& c : cmds) {
      if (!c) {
        // The kind of error matters: a builder that refused these values for their form would also
        // give no command, and must not pass as an engine without support.
        EXPECT_TRUE(c.error().Is(ErrNotSupported)) << e.ID << c.error().Message();
        continue;
      }
      ++built;
      for (const auto& arg : c->Argv) {
        for (const auto& secret : {kCtx.Password, kCtx.NewPassword, kCtx.Token, tempPw})
          EXPECT_EQ(arg.find(secret), std::string::npos) << e.ID << ": " << arg;
      }
    }
  }
  // The total of 21 also guards the checks above, which would pass without looking at anything if
  // no command were built.
  EXPECT_EQ(built, 9 + 2 * 6);  // nine rotate in place, six have temporary logins
}

TEST(Commands, Shapes) {
  const auto exp = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto pg = Get("timescaledb")->RotateCommand(kCtx);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->Argv[0], "psql");
  // Only the start of the verifier is fixed text; the salt after it differs on each call.
  EXPECT_NE(pg->Input.find("ALTER ROLE \"dbadmin\" WITH PASSWORD 'SCRAM-SHA-256$4096:"),
            std::string::npos);
  // The clear password never reaches PostgreSQL, only its verifier.
  EXPECT_EQ(pg->Input.find(kCtx.NewPassword), std::string::npos);
  auto tmp = Get("postgresql")->CreateTemporaryUserCommand(kCtx, "tmp_abc", kCtx.NewPassword, exp);
  ASSERT_TRUE(tmp);
  // The same moment, 1'800'000'000 seconds, is written in two forms: PostgreSQL gets "T" and "Z",
  // ClickHouse a space and no zone.
  EXPECT_NE(tmp->Input.find("VALID UNTIL '2027-01-15T08:00:00Z'"), std::string::npos);
  EXPECT_NE(tmp->Input.find("GRANT pg_read_all_data TO \"tmp_abc\""), std::string::npos);
  auto ch = Get("clickhouse")->CreateTemporaryUserCommand(kCtx, "tmp_abc", kCtx.NewPassword, exp);
  ASSERT_TRUE(ch);
  EXPECT_NE(ch->Input.find("VALID UNTIL '2027-01-15 08:00:00'"), std::string::npos);

  // Root is changed for two hosts, localhost and "%", which makes two statements. Any other
  // administrator adds a third for its own login, and "Root" or "ROOT" must not count as such.
  for (auto [user, statements] : {std::pair{"root", 2}, {"Root", 2}, {"ROOT", 2}, {"dbadmin", 3}}) {
    CommandContext c = kCtx;
    c.Username = user;
    auto m = Get("mariadb")->RotateCommand(c);
    ASSERT_TRUE(m);
    size_t n = 0;
    for (size_t at = 0; (at = m->Input.find("ALTER USER", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, static_cast<size_t>(statements)) << user;
    EXPECT_NE(m->Argv[2].find("exec mariadb -uroot"), std::string::npos);
    // rfind with position 0 tests the beginning. The current password must be the first line,
    // because the script reads that line before the client gets the rest.
    EXPECT_EQ(m->Input.rfind(kCtx.Password + "\n", 0), 0u);
  }

  // The identifier pattern allows one character and then up to 62 more, so 63 pass and 64 fail.
  std::string name63(63, 'a'), name64(64, 'a');
  for (auto [user, ok] : {std::pair{std::string("tmp-x"), false},
                          {std::string("tmp x"), false},
                          {name64, false},
                          {name63, true}}) {
    auto r = Get("postgresql")->CreateTemporaryUserCommand(kCtx, user, kCtx.NewPassword, exp);
    EXPECT_EQ(bool(r), ok) << user;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "invalid temporary username");
    }
  }
  // A value outside what the builders may interpolate is refused.
  CommandContext bad = kCtx;
  // The quote would end the SQL string around the password; it is no letter or digit, so the
  // builder answers an error before any statement is put together.
  bad.NewPassword = "x'; DROP TABLE t; --";
  EXPECT_FALSE(Get("postgresql")->RotateCommand(bad));
  EXPECT_FALSE(Get("mysql")->RotateCommand(bad));
  bad = kCtx;
  // A double quote would end the quoted identifier in the same way, so the username is checked as
  // well as the password.
  bad.Username = "a\"b";
  EXPECT_FALSE(Get("cockroachdb")->RotateCommand(bad));
}

// The verifier's form; the real PostgreSQL accepting it is tested where a
// rotation runs against one.
TEST(Commands, PostgresVerifier) {
  auto v = PostgresPasswordVerifierWithSalt("pencil", std::string(16, 'x'));
  // Sixteen bytes of salt make 24 Base64 characters, the last two of them padding. The keys behind
  // the second "$" are not compared.
  EXPECT_EQ(v.rfind("SCRAM-SHA-256$4096:eHh4eHh4eHh4eHh4eHh4eA==$", 0), 0u) << v;
  auto a = PostgresPasswordVerifier("pencil");
  auto b = PostgresPasswordVerifier("pencil");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh salts
}

}  // namespace
}  // namespace vl::dbcatalog
