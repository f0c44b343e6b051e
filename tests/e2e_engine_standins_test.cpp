// Every catalog engine's rendered Compose file, run on the test Docker Engine
// in a container of stand-ins: busybox with a recorder in place of each
// engine's server and client programs (psql, sqlcmd, redis-cli, curl, ...).
// The recorder writes how it was run (process id, arguments, the variables a
// client reads a password from, standard input) to the container's log and
// answers as the real program would for what the templates check (busybox's
// own wget fetches from a page of the container's web server). So, for
// every engine and its option sets: the health test, with the variables the
// deployment gives, runs its client and passes; a command that wraps its
// server in a shell leaves the server as process 1; and no credential command
// or health test puts a credential on any program's command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/quorlane/dbcatalog/catalog.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/ids.h"
#include "tests/support/system_fixture.h"

namespace vl::e2e {
namespace {

namespace fs = std::filesystem;
using dbcatalog::Command;

// The programs the templates and the credential commands run. The servers
// record and end; the clients record, answer and succeed.
const char* const kPrograms[] = {
    "psql",       "pg_isready",     "mysql",         "mariadb",
    "mysqladmin", "healthcheck.sh", "cockroach",     "mongosh",
    "curl",       "wget",           "nodetool",      "redis-cli",
    "valkey-cli", "redis-server",   "valkey-server", "clickhouse-client",
    "influx",     "etcdctl"};

// One record per program run: name, pid, then each argument, each watched
// variable and the standard input, base64 in brackets (empty ones too).
constexpr const char* kRecorder = R"SH(#!/bin/sh
enc() { printf '[%s]' "$(printf '%s' "$1" | base64 | tr -d '\n')"; }
in=$(cat)
{
  printf 'REC %s %s' "${0##*/}" "$$"
  for a in "$@"; do printf ' '; enc "$a"; done
  for v in SQLCMDPASSWORD REDISCLI_AUTH MYSQL_PWD CLICKHOUSE_PASSWORD INFLUX_TOKEN; do
    eval "val=\${$v-}"
    [ -n "$val" ] && { printf ' %s=' "$v"; enc "$val"; }
  done
  printf ' stdin='; enc "$in"; printf '\n'
} >>/proc/1/fd/1
case "${0##*/}" in
  redis-cli|valkey-cli) echo PONG ;;
  nodetool) echo 'UN  127.0.0.1  1 MiB  256  ?  rack1' ;;
  mongosh) echo 1 ;;
  influx) [ "$1 $2" = "user list" ] && printf '0123456789abcdef\tdbadmin\n' ;;
  sqlcmd) [ -n "$SQLCMDPASSWORD" ] && [ "$SQLCMDPASSWORD" = "${MSSQL_SA_PASSWORD-$SQLCMDPASSWORD}" ] || exit 1 ;;
esac
exit 0
)SH";

constexpr const char* kEntrypoint = "#!/bin/sh\nexec \"$@\"\n";

// The container a health test and the credential commands run in: a web
// server for wget's checks, then idle.
constexpr const char* kIdle = "httpd -p 8080 -h /www && touch /tmp/up; exec sleep 3600";

struct Record {
  std::string program;
  int pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string stdin;
};

std::string unbracket(std::string_view field) {
  if (field.size() < 2 || field.front() != '[' || field.back() != ']') return "";
  auto d = Base64Decode(field.substr(1, field.size() - 2));
  return d ? *d : "";
}

std::vector<Record> parseRecords(const std::string& log) {
  std::vector<Record> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("REC ")) continue;
    std::istringstream words(line.substr(4));
    Record r;
    words >> r.program >> r.pid;
    for (std::string w; words >> w;) {
      if (w.starts_with("stdin=")) {
        r.stdin = unbracket(w.substr(6));
      } else if (size_t eq = w.find("=["); eq != std::string::npos) {
        r.env[w.substr(0, eq)] = unbracket(w.substr(eq + 1));
      } else {
        r.args.push_back(unbracket(w));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

class EngineStandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(h, "VL_TEST_DOCKER_HOST is not set; no Docker Engine to test against");
    host_ = h;
    auto busybox = docker({"image", "inspect", "busybox:latest"});
    VL_SKIP_UNLESS(busybox && busybox->exit_code == 0, "the test engine has no busybox:latest");
    image_ = "vltest/standins:" + RandomHex(4);
    dir_ = fs::temp_directory_path() / ("vl-standins-" + RandomHex(4));
    fs::create_directories(dir_ / "usr/local/bin");
    fs::create_directories(dir_ / "opt/mssql-tools18/bin");
    fs::create_directories(dir_ / "opt/couchdb/bin");
    fs::create_directories(dir_ / "opt/couchdb/etc/local.d");
    // busybox's shell runs its own wget whatever the PATH says: a page for it to fetch.
    fs::create_directories(dir_ / "www/v1/.well-known");
    std::ofstream(dir_ / "www/v1/.well-known/ready") << "ok\n";
    auto put = [&](const fs::path& p, const char* text) {
      std::ofstream(p) << text;
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    };
    for (const char* p : kPrograms) put(dir_ / "usr/local/bin" / p, kRecorder);
    put(dir_ / "opt/mssql-tools18/bin/sqlcmd", kRecorder);
    put(dir_ / "opt/couchdb/bin/couchdb", kRecorder);
    put(dir_ / "usr/local/bin/docker-entrypoint.sh", kEntrypoint);
    put(dir_ / "docker-entrypoint.sh", kEntrypoint);
    const std::string builder = "vl-standins-build-" + RandomHex(4);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"create", "--name", builder, "busybox:latest", "true"},
             {"cp", (dir_ / ".").string(), builder + ":/"},
             {"commit", builder, image_},
             {"rm", "-f", builder}}) {
      auto r = docker(args);
      ASSERT_TRUE(r && r->exit_code == 0) << args[0] << ": " << (r ? r->stderr_data : "");
    }
  }
  void TearDown() override {
    for (const auto& c : containers_) docker({"rm", "-f", c});
    if (!image_.empty()) docker({"rmi", "-f", image_});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Result<ProcessResult> docker(std::vector<std::string> args,
                               std::optional<std::string> input = std::nullopt) {
    ProcessOptions o;
    o.argv = {"/usr/bin/docker"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extra_env = {{"DOCKER_HOST", host_}, {"DOCKER_CONFIG", "/nonexistent-vl-docker-config"}};
    o.stdin_data = std::move(input);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
    auto r = RunProcess(ctx, o);
    cancel();
    return r;
  }

  // A container of the stand-ins with the service's environment; its id.
  std::string start(const std::vector<std::string>& env, std::vector<std::string> command) {
    const std::string name = "vl-standin-" + RandomHex(6);
    std::vector<std::string> args = {"run", "-d", "--name", name};
    for (const auto& e : env) args.insert(args.end(), {"-e", e});
    args.insert(args.end(), {"--entrypoint", "/usr/local/bin/docker-entrypoint.sh", image_});
    args.insert(args.end(), command.begin(), command.end());
    auto r = docker(args);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().Message());
    containers_.push_back(name);
    return name;
  }

  // Whether the idle container's web server is up (bounded).
  bool waitUp(const std::string& container) {
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
      auto r = docker({"exec", container, "test", "-e", "/tmp/up"});
      if (r && r->exit_code == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void remove(const std::string& container) {
    docker({"rm", "-f", container});
    std::erase(containers_, container);
  }

  std::vector<Record> records(const std::string& container) {
    auto r = docker({"logs", container});
    EXPECT_TRUE(r && r->exit_code == 0);
    return r ? parseRecords(r->stdout_data) : std::vector<Record>{};
  }

  std::string host_, image_;
  fs::path dir_;
  std::vector<std::string> containers_;
};

std::string joinedArgs(const Record& r) {
  std::string s = r.program;
  for (const auto& a : r.args) s += " " + a;
  return s;
}

TEST_F(EngineStandInsTest, HealthTestsCommandsAndCredentialCommandsOfEveryEngine) {
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  int engines = 0;
  for (const auto& e : dbcatalog::All()) {
    for (bool production : {false, true}) {
      SCOPED_TRACE(e.ID + (production ? " production" : " development"));
      dbcatalog::Options o;
      o.Name = "orders";
      o.Profile = production ? "production" : "development";
      o.HighAvailability = production && !e.HighAvailability.empty();
      o.AcceptLicense = true;
      if (e.ID == "mssql" && production) o.Edition = "Express";
      auto n = e.Normalize(o);
      ASSERT_TRUE(n) << n.error().Message();
      auto plan = e.Render(*n);
      ASSERT_TRUE(plan) << plan.error().Message();
      // Values as the vault's generator makes them; none may reach an argument.
      std::map<std::string, std::string> vars;
      std::set<std::string> secrets;
      for (const auto& s : plan->Secrets) {
        vars[s.EnvVar] = "Gen" + RandomHex(12) + "Val";
        secrets.insert(vars[s.EnvVar]);
      }
      auto project =
          compose::Load(plan->ComposeYAML, {.project_name = "standin", .environment = vars});
      ASSERT_TRUE(project) << project.error().Message();
      auto noSecretIn = [&](const std::vector<Record>& recs) {
        for (const auto& r : recs)
          for (const auto& a : r.args)
            for (const auto& s : secrets)
              EXPECT_EQ(a.find(s), std::string::npos)
                  << "a credential on the command line of " << joinedArgs(r);
      };

      for (const auto& svc : project->services) {
        SCOPED_TRACE(svc.name);
        std::vector<std::string> env;
        for (const auto& [k, v] : svc.environment)
          if (v) env.push_back(k + "=" + *v);

        // A server wrapped in a shell is exec'd by it: process 1.
        if (svc.command && !svc.command->empty() && (*svc.command)[0] == "sh") {
          std::string c = start(env, *svc.command);
          auto done = docker({"wait", c});
          ASSERT_TRUE(done && done->exit_code == 0);
          auto recs = records(c);
          ASSERT_FALSE(recs.empty()) << "the command ran no program: " << (*svc.command)[2];
          EXPECT_EQ(recs.back().pid, 1) << joinedArgs(recs.back());
          noSecretIn(recs);
          if (recs.back().program.ends_with("-server")) {
            // The password reaches the server on its standard input.
            EXPECT_NE(recs.back().stdin.find("requirepass " + vars["DB_PASSWORD"]),
                      std::string::npos)
                << recs.back().stdin;
          }
          remove(c);
        }

        // The health test, as the engine runs it, passes with the stand-in clients.
        if (!svc.healthcheck || svc.healthcheck->test.empty()) continue;
        std::string c = start(env, {"sh", "-c", kIdle});
        ASSERT_TRUE(waitUp(c));
        std::vector<std::string> exec = {"exec", c};
        const auto& test = svc.healthcheck->test;
        if (test[0] == "CMD-SHELL") {
          exec.insert(exec.end(), {"/bin/sh", "-c", test[1]});
        } else {
          ASSERT_EQ(test[0], "CMD");
          exec.insert(exec.end(), test.begin() + 1, test.end());
        }
        auto health = docker(exec);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->exit_code, 0) << test.back() << "\n" << health->stderr_data;
        noSecretIn(records(c));

        // The credential commands run in the primary container.
        if (svc.name != plan->Service) {
          remove(c);
          continue;
        }
        dbcatalog::CommandContext ctx{
            n->Username, n->DatabaseName, vars.contains("DB_PASSWORD") ? vars["DB_PASSWORD"] : "",
            "New" + RandomHex(12) + "Pw", vars.contains("DB_TOKEN") ? vars["DB_TOKEN"] : ""};
        secrets.insert(ctx.NewPassword);
        const std::string tempPw = "Tmp" + RandomHex(12) + "Pw";
        secrets.insert(tempPw);
        std::vector<std::pair<std::string, Result<Command>>> commands = {
            {"rotate", e.RotateCommand(ctx)},
            {"create", e.CreateTemporaryUserCommand(ctx, "tmp_abc", tempPw, expiry)},
            {"drop", e.DropTemporaryUserCommand(ctx, "tmp_abc")}};
        size_t before = records(c).size();
        for (auto& [what, cmd] : commands) {
          if (!cmd) {
            EXPECT_TRUE(cmd.error().Is(dbcatalog::ErrNotSupported)) << cmd.error().Message();
            continue;
          }
          std::vector<std::string> args = {"exec", "-i", c};
          args.insert(args.end(), cmd->Argv.begin(), cmd->Argv.end());
          auto ran = docker(args, cmd->Input);
          ASSERT_TRUE(ran);
          EXPECT_EQ(ran->exit_code, 0) << what << ": " << ran->stderr_data;
          auto now = records(c);
          EXPECT_GT(now.size(), before) << what << " ran no client";
          before = now.size();
        }
        auto all = records(c);
        noSecretIn(all);
        if (e.ID == "influxdb") {
          // The new password and the token travel in curl's config, on its standard input.
          auto curl = std::find_if(all.begin(), all.end(),
                                   [](const Record& r) { return r.program == "curl"; });
          ASSERT_NE(curl, all.end());
          EXPECT_NE(curl->stdin.find(ctx.NewPassword), std::string::npos) << curl->stdin;
          EXPECT_NE(curl->stdin.find("Authorization: Token " + ctx.Token), std::string::npos);
          EXPECT_NE(joinedArgs(*curl).find("/api/v2/users/0123456789abcdef/password"),
                    std::string::npos)
              << joinedArgs(*curl);
        }
        remove(c);
      }
      ++engines;
    }
  }
  EXPECT_EQ(engines, 2 * static_cast<int>(dbcatalog::All().size()));
}

}  // namespace
}  // namespace vl::e2e
