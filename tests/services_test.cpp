// Reaches each service that scripts/test-services starts, for real: PostgreSQL over libpq, the
// Docker Engine over its socket and through the docker CLI, and the registry through the engine
// and over HTTP. A failure here means every test that needs that service is on shaky ground.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/testsupport/skip.h"

// POSIX defines this variable but leaves the declaration to the program; Run() walks it to build
// the child's environment.
extern char** environ;

namespace {

// Sets `out` to the service variable `name`. When it is unset the test ends here: failed under CI,
// where every service must be present, skipped with the reason elsewhere. For SetUp().
#define VL_REQUIRE_SERVICE(out, name)                                                         \
  do {                                                                                        \
    const char* value_ = std::getenv(name);                                                   \
    VL_SKIP_UNLESS(value_ != nullptr && *value_ != 0,                                         \
                   name << " is unset; run scripts/test, or source build/test-services/env"); \
    (out) = value_;                                                                           \
  } while (0)

// Twelve hex digits give 48 random bits, enough to keep parallel runs apart. Lowercase letters and
// digits also fit unquoted into an SQL identifier, a container name and a repository path, and the
// tests splice the result into each of these.
std::string Token() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string s;
  for (int i = 0; i < 12; ++i) s += "0123456789abcdef"[hex(rd)];
  return s;
}

// Runs `f` when the scope ends, which includes the early return a failed ASSERT_ makes. Locals are
// destroyed in reverse order, so declare it after whatever `f` captures by reference. A copy would
// run `f` a second time.
struct Defer {
  std::function<void()> f;
  ~Defer() {
    if (f) f();
  }
};

// --- running a program -------------------------------------------------------------------------

struct Output {
  // Stays -1 when the pipes or the spawn fail; the reason is then in `err`.
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Arguments are joined by spaces without quoting, so the text is for reading in a failure message,
// not for pasting back into a shell.
std::string Describe(const std::vector<std::string>& argv, const Output& o) {
  std::string s;
  for (const auto& a : argv) s += a + " ";
  return s + "-> exit " + std::to_string(o.exit_code) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// Runs argv (no shell) with `env_overrides` ("NAME=value") on top of our environment.
Output Run(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides) {
  Output result;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool overridden = false;
    for (const auto& o : env_overrides) {
      // The name keeps its '=', so an override of DOCKER_HOST= does not also remove a longer name
      // such as DOCKER_HOST_X=. Each override must contain '=': without one, npos + 1 wraps to 0,
      // the name is empty and matches the whole environment.
      auto name = o.substr(0, o.find('=') + 1);
      if (entry.starts_with(name)) overridden = true;
    }
    if (!overridden) env.emplace_back(entry);
  }
  env.insert(env.end(), env_overrides.begin(), env_overrides.end());
  // These arrays point into the strings of `env` and `argv_copy`, so neither vector may change
  // between here and the spawn. The copy of argv exists because the spawn call wants non-const
  // char pointers. Both arrays must end with a null pointer.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of programs spawned by other threads as well as this
  // child. The copies that dup2 makes on 1 and 2 do not inherit the flag, so the child still has
  // its output streams.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that reads its input gets end of file at once instead of waiting on the terminal of
  // whoever runs the tests.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  // Returns the error number itself rather than setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go before reading starts. While one stays open, read() never
  // reports end of file and the loop below never finishes.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  // Both pipes are watched together. Reading one to its end first could deadlock with a child that
  // is blocked writing to the other, full pipe.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  // The loop ends when both streams reach end of file, not when the child exits, so a background
  // process that inherited them keeps Run() waiting. There is no time limit.
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A finished stream has fd -1, which poll() ignores, so its slot can stay in the array.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Zero bytes means end of file, and a real read error retires the stream in the same way.
        // After EINTR the stream is kept and the next round reads it again.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A script ending in "exit 3" gives 3; a process killed by signal 9 gives 128 + 9 = 137, as a
  // shell would report it.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The docker CLI against the test engine. DOCKER_CONFIG names a folder that cannot exist, so the
// CLI runs with an empty client configuration instead of the user's ~/.docker (which may name
// credential helpers), and nothing is left behind. Debian's CLI is preferred over any other on
// PATH.
class DockerCli {
 public:
  explicit DockerCli(std::string host)
      : host_(std::move(host)),
        binary_(access("/usr/bin/docker", X_OK) == 0 ? "/usr/bin/docker" : "docker") {}

  // Remembers the full command for Explain(), which therefore describes the latest call: build the
  // failure message before running another command. `last_args_` is mutable so that tests can
  // share a const DockerCli.
  Output operator()(std::vector<std::string> args) const {
    args.insert(args.begin(), binary_);
    last_args_ = args;
    // /dev/null is not a directory, so no path below it can be created, by the CLI or by anyone
    // else.
    return Run(args, {"DOCKER_HOST=" + host_, "DOCKER_CONFIG=/dev/null/vl-no-docker-config"});
  }
  // The last command and its output, for failure messages.
  std::string Explain(const Output& o) const { return Describe(last_args_, o); }

 private:
  std::string host_;
  std::string binary_;
  mutable std::vector<std::string> last_args_;
};

// --- HTTP --------------------------------------------------------------------------------------

struct HttpReply {
  // Stays 0 when no reply came.
  long status = 0;
  std::string body;
  std::string headers;
  std::string error;  // transport failure, empty when a reply came
};

// libcurl's callback for body and header data, called once per chunk. The data has no terminating
// zero, so its length must be passed on, and returning anything but size * n would make libcurl
// abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

// GET `url`, over `unix_socket` when it is given (the host part of the URL is then only a name).
HttpReply HttpGet(const std::string& url, const std::string& unix_socket = "") {
  HttpReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!unix_socket.empty())
    curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, unix_socket.c_str());
  // Turns proxies off for every host, including one named by http_proxy in the environment, which
  // could not reach this machine's loopback addresses.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Limits the whole transfer to ten seconds. The option is read as a long from a variadic call,
  // so the L suffix matters.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl.get());
  // Only transport failures land here. An HTTP error such as 404 still counts as a reply: `error`
  // stays empty and `status` holds 404, so callers check both.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// --- PostgreSQL --------------------------------------------------------------------------------

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Res = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Connects with the URL's settings, to `dbname` instead of the URL's database when given.
Conn Connect(const std::string& url, const std::string& dbname = "") {
  // With expand_dbname set, libpq expands the first dbname as a connection URL. A repeated keyword
  // takes its last value, so a second dbname replaces just the database: a URL ending in /postgres
  // with "vl_x" connects to vl_x with the same host and user.
  std::vector<const char*> keys{"dbname"}, values{url.c_str()};
  if (!dbname.empty()) {
    keys.push_back("dbname");
    values.push_back(dbname.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // On a failed connection libpq still returns an object, which carries the error message and must
  // be released with PQfinish. Callers therefore test the status with Connected() and not just the
  // pointer.
  return Conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1), PQfinish);
}

bool Connected(const Conn& c) {
  return c && PQstatus(c.get()) == CONNECTION_OK;
}

// The single value `sql` returns, or the server's error.
std::expected<std::string, std::string> QueryValue(PGconn* conn, const std::string& sql) {
  // PQexec can return null, for instance when out of memory. PQresultStatus reports that as a
  // fatal error, so it takes the error path below.
  Res res(PQexec(conn, sql.c_str()), PQclear);
  auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return std::unexpected(sql + ": " + PQerrorMessage(conn));
  }
  // Statements without a result set, such as CREATE DATABASE, succeed with an empty string.
  if (status == PGRES_COMMAND_OK) return std::string();
  if (PQntuples(res.get()) != 1 || PQnfields(res.get()) != 1) {
    return std::unexpected(sql + ": expected one value, got " +
                           std::to_string(PQntuples(res.get())) + " rows of " +
                           std::to_string(PQnfields(res.get())));
  }
  // The copy is needed because the text belongs to `res` and is freed with it. An SQL NULL also
  // comes back as an empty string.
  return std::string(PQgetvalue(res.get(), 0, 0));
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override { VL_REQUIRE_SERVICE(url_, "VL_TEST_DATABASE_URL"); }
  std::string url_;
};

TEST_F(PostgresTest, AnswersAQueryAsSuperuser) {
  Conn conn = Connect(url_);
  ASSERT_TRUE(Connected(conn)) << PQerrorMessage(conn.get());
  auto one = QueryValue(conn.get(), "SELECT 1");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "1");
  // Tests create their own databases and extensions: the URL must name a superuser.
  auto super = QueryValue(conn.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user");
  ASSERT_TRUE(super) << super.error();
  // Results arrive as text here, and PostgreSQL writes a boolean as t or f.
  EXPECT_EQ(*super, "t");
}

TEST_F(PostgresTest, FreshDatabaseGetsPgcrypto) {
  Conn admin = Connect(url_);
  ASSERT_TRUE(Connected(admin)) << PQerrorMessage(admin.get());
  const std::string db = "vl_services_" + Token();
  auto created = QueryValue(admin.get(), "CREATE DATABASE " + db);
  ASSERT_TRUE(created) << created.error();
  // Goes through `admin` because a session cannot drop the database it is connected to. `conn` is
  // declared later and so is closed first; FORCE ends other sessions that may still be there.
  Defer drop{
      [&] { (void)QueryValue(admin.get(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"); }};

  // A PostgreSQL session belongs to one database, so reaching the new one takes a second
  // connection.
  Conn conn = Connect(url_, db);
  ASSERT_TRUE(Connected(conn)) << PQerrorMessage(conn.get());
  auto current = QueryValue(conn.get(), "SELECT current_database()");
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, db);
  auto ext = QueryValue(conn.get(), "CREATE EXTENSION pgcrypto");
  ASSERT_TRUE(ext) << ext.error();

  struct Case {
    const char* what;
    const char* sql;
    const char* want;
  };
  // crypt() reads the salt and cost from the hash in its second argument, so hashing the same
  // password with h gives h again, and another password does not. Cost 4 means 2^4 = 16 rounds,
  // which keeps the bcrypt cases quick.
  const Case cases[] = {
      {"digest", "SELECT encode(digest('abc', 'sha256'), 'hex')",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hmac", "SELECT encode(hmac('what do ya want for nothing?', 'Jefe', 'sha256'), 'hex')",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"bcrypt round trip",
       "SELECT crypt('secret', h) = h FROM (SELECT crypt('secret', gen_salt('bf', 4)) h) s", "t"},
      {"bcrypt rejects",
       "SELECT crypt('other', h) = h FROM (SELECT crypt('secret', gen_salt('bf', 4)) h) s", "f"},
      {"random bytes", "SELECT length(gen_random_bytes(32))", "32"},
  };
  for (const auto& c : cases) {
    auto got = QueryValue(conn.get(), c.sql);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Tests run in parallel, each with its own pool: the server must take far more than the
// default hundred connections.
TEST_F(PostgresTest, HoldsManyConnectionsAtOnce) {
  constexpr int kConnections = 150;
  // Holds each connection until the test ends. The queries run only after the last one is open, so
  // they show that the early sessions survived the later ones.
  std::vector<Conn> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(Connect(url_));
    ASSERT_TRUE(Connected(conns.back()))
        << "connection " << i << ": " << PQerrorMessage(conns.back().get());
  }
  for (auto& c : conns) {
    auto v = QueryValue(c.get(), "SELECT 1");
    ASSERT_TRUE(v) << v.error();
  }
}

// --- Docker Engine -----------------------------------------------------------------------------

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_SERVICE(host_, "VL_TEST_DOCKER_HOST");
    ASSERT_TRUE(host_.starts_with("unix://")) << "VL_TEST_DOCKER_HOST=" << host_;
    socket_ = host_.substr(std::strlen("unix://"));
    docker_ = std::make_unique<DockerCli>(host_);
  }
  std::string host_;
  std::string socket_;
  std::unique_ptr<DockerCli> docker_;
};

TEST_F(EngineTest, AnswersPingOnItsSocket) {
  HttpReply r = HttpGet("http://engine/_ping", socket_);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_NE(r.headers.find("Api-Version:"), std::string::npos) << r.headers;
}

TEST_F(EngineTest, RunsContainersAndReportsTheirOutput) {
  struct Case {
    const char* what;
    const char* script;
    const char* want_stdout;
    int want_exit;
  };
  const Case cases[] = {
      {"prints a line", "echo hello from busybox", "hello from busybox\n", 0},
      {"exit code", "echo before exit; exit 3", "before exit\n", 3},
      {"image users", "id -un", "root\n", 0},
      {"writable /tmp", "echo kept > /tmp/f && cat /tmp/f", "kept\n", 0},
  };
  const DockerCli& docker = *docker_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "vl-services-" + Token();
    // Uses create, start and rm as separate steps instead of "run --rm", so that removal can be
    // checked by itself.
    Output created = docker({"create", "--name", name, "busybox:latest", "sh", "-c", c.script});
    ASSERT_EQ(created.exit_code, 0) << docker.Explain(created);
    // Covers the early returns below. After the rm further down has worked, this one finds no
    // container and its result is ignored.
    Defer remove{[&] { docker({"rm", "-f", name}); }};

    // With --attach the CLI waits for the container, passes its output through and exits with its
    // code, so the "exit 3" case gives 3 here.
    Output run = docker({"start", "--attach", name});
    EXPECT_EQ(run.exit_code, c.want_exit) << docker.Explain(run);
    EXPECT_EQ(run.out, c.want_stdout) << docker.Explain(run);

    Output removed = docker({"rm", name});
    ASSERT_EQ(removed.exit_code, 0) << docker.Explain(removed);
    Output gone = docker({"container", "inspect", name});
    EXPECT_NE(gone.exit_code, 0) << "still there after rm: " << docker.Explain(gone);
  }
}

// Test networks publish on 127.0.0.1 only, and the engine runs without iptables: the port must
// still answer on loopback (through the engine's port proxy).
TEST_F(EngineTest, PublishesAPortOnLoopback) {
  const DockerCli& docker = *docker_;
  const std::string name = "vl-services-" + Token();
  const std::string token = Token();
  Output started = docker(
      {"run", "--detach", "--name", name, "--publish", "127.0.0.1::8080", "busybox:latest", "sh",
       "-c",
       "mkdir -p /www && echo " + token + " > /www/index.html && exec httpd -f -p 8080 -h /www"});
  ASSERT_EQ(started.exit_code, 0) << docker.Explain(started);
  Defer remove{[&] { docker({"rm", "-f", name}); }};

  Output port = docker({"port", name, "8080/tcp"});
  ASSERT_EQ(port.exit_code, 0) << docker.Explain(port);
  // The CLI prints one binding per line; the first is enough. Without a newline, find() gives npos
  // and the whole output is kept.
  std::string binding = port.out.substr(0, port.out.find('\n'));
  ASSERT_TRUE(binding.starts_with("127.0.0.1:")) << binding;

  HttpReply r;
  // A detached run returns once the container has started, which may be before httpd listens,
  // hence the retries. The deadline is checked between tries, so a try begun just before it can
  // add its own ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    r = HttpGet("http://" + binding + "/index.html");
    if (r.error.empty() && r.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  // The newline was written by echo in the container's script.
  EXPECT_EQ(r.body, token + "\n");
}

// --- registry ----------------------------------------------------------------------------------

class RegistryTest : public EngineTest {
 protected:
  void SetUp() override {
    VL_REQUIRE_SERVICE(registry_, "VL_TEST_REGISTRY");
    // Must stay last: a skip or failed assertion inside it returns only from the base SetUp(), and
    // code after the call would still run, with `docker_` possibly unset.
    EngineTest::SetUp();
  }
  std::string registry_;
};

TEST_F(RegistryTest, AnswersTheV2Api) {
  HttpReply r = HttpGet("http://" + registry_ + "/v2/");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  // Any web server could answer 200; this header text is what tells a registry apart.
  EXPECT_NE(r.headers.find("registry/2.0"), std::string::npos) << r.headers;
}

TEST_F(RegistryTest, TakesAPushAndGivesItBack) {
  const DockerCli& docker = *docker_;
  // A fresh repository each time, so the tag list below cannot show a v1 left by an earlier run.
  const std::string repo = "vl-services/" + Token();
  // The part before the first slash tells docker which registry to push to and pull from.
  const std::string ref = registry_ + "/" + repo + ":v1";

  Output tagged = docker({"tag", "busybox:latest", ref});
  ASSERT_EQ(tagged.exit_code, 0) << docker.Explain(tagged);
  Defer untag{[&] { docker({"image", "rm", ref}); }};
  Output pushed = docker({"push", ref});
  ASSERT_EQ(pushed.exit_code, 0) << docker.Explain(pushed);

  HttpReply tags = HttpGet("http://" + registry_ + "/v2/" + repo + "/tags/list");
  ASSERT_EQ(tags.error, "");
  EXPECT_EQ(tags.status, 200);
  EXPECT_NE(tags.body.find("\"v1\""), std::string::npos) << tags.body;

  // Drop the local name so that the pull has to fetch the manifest from the registry.
  Output untagged = docker({"image", "rm", ref});
  ASSERT_EQ(untagged.exit_code, 0) << docker.Explain(untagged);
  ASSERT_NE(docker({"image", "inspect", ref}).exit_code, 0);
  Output pulled = docker({"pull", ref});
  ASSERT_EQ(pulled.exit_code, 0) << docker.Explain(pulled);

  // An image's Id is derived from its content, so equal Ids mean the registry gave back what was
  // pushed.
  Output original = docker({"image", "inspect", "--format", "{{.Id}}", "busybox:latest"});
  Output copy = docker({"image", "inspect", "--format", "{{.Id}}", ref});
  ASSERT_EQ(copy.exit_code, 0) << docker.Explain(copy);
  EXPECT_EQ(copy.out, original.out);
  Output ran = docker({"run", "--rm", ref, "echo", "pulled"});
  EXPECT_EQ(ran.exit_code, 0) << docker.Explain(ran);
  EXPECT_EQ(ran.out, "pulled\n");
}

}  // namespace
