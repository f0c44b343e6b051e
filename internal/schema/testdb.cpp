/*
 * Gives a test its own PostgreSQL database, cloned either from the empty template0 or from a
 * template that already holds the migrated schema. CreateMigrated names that template after the
 * embedded migrations, makes sure it exists and then clones it through create(). Within a process
 * a mutex and a list remember the templates already checked; between processes an advisory lock
 * serialises the build. The resulting object owns its database through name_: a move hands the
 * name over, and drop() acts for whoever still holds it.
 */
#include "internal/schema/testdb.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "internal/schema/migrate.h"
#include "internal/shared/context/context.h"
#include "internal/shared/pg/pg.h"

namespace vl::schema {

namespace {

// Serialises template creation across test processes (scoped to the admin
// database, which they all connect to).
constexpr int64_t kTemplateLockKey = 724910833;
constexpr auto kTimeout = std::chrono::minutes(2);

// Names the template after the schema, so a changed migration set gets a new one.
std::string templateName() {
  std::vector<MigrationFile> files = EmbeddedMigrations();
  // Fixes the order, so the hash depends on the files and not on how the list happens to be
  // arranged.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // Ends each string with a byte that UTF-8 text can't contain, so "ab" then "c" hashes
    // differently from "a" then "bc".
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  for (const auto& f : files) {
    mix(f.name);
    mix(f.text);
  }
  return fmt::format("vl_template_{:016x}", h);
}

std::string randomName() {
  std::random_device rd;
  // The default range is the whole of uint64_t. Nothing checks for a clash; CREATE DATABASE would
  // fail on one.
  std::uniform_int_distribution<uint64_t> d;
  return fmt::format("vl_test_{:016x}", d(rd));
}

// Our own generated names only, so quoting is enough.
std::string ident(std::string_view name) {
  return fmt::format("\"{}\"", name);
}

// IS_TEMPLATE is set as the last step of the build, which makes it the mark of a finished
// template. A process that waited for the lock then finds the flag and returns at once.
Status ensureTemplate(const Context& ctx, const std::string& admin, const std::string& name) {
  auto conn = pg::Conn::Connect(ctx, admin);
  if (!conn) return Fail(Wrap(conn.error(), "test database server"));
  // A session-level lock: PostgreSQL releases it when this connection ends, so a process that dies
  // doesn't block the others.
  if (auto r = conn->Exec(ctx, "SELECT pg_advisory_lock($1)", kTemplateLockKey); !r)
    return Fail(r.error());
  // A lambda, so that each early return inside still reaches the unlock below.
  auto run = [&]() -> Status {
    auto row = conn->Exec(ctx, "SELECT datistemplate FROM pg_database WHERE datname = $1", name);
    if (!row) return Fail(row.error());
    if (!row->empty() && (*row)[0].Bool(0)) return Ok();
    // Left half-built by a run that died: build it again.
    if (!row->empty()) {
      if (auto r = conn->Exec(ctx, "DROP DATABASE " + ident(name) + " WITH (FORCE)"); !r)
        return Fail(r.error());
    }
    if (auto r = conn->Exec(ctx, "CREATE DATABASE " + ident(name) + " TEMPLATE template0"); !r) {
      return Fail(r.error());
    }
    if (auto st = migrate(ctx, WithDatabaseName(admin, name)); !st)
      return Fail(Wrap(st.error(), "migrate template"));
    // No connections: cloning fails while anyone is connected to the template.
    if (auto r = conn->Exec(ctx, "ALTER DATABASE " + ident(name) +
                                     " WITH ALLOW_CONNECTIONS false IS_TEMPLATE true");
        !r) {
      return Fail(r.error());
    }
    return Ok();
  };
  auto st = run();
  (void)conn->Exec(Context::Background(), "SELECT pg_advisory_unlock($1)", kTemplateLockKey);
  return st;
}

// Holds the mutex through the whole build, so other threads wait for the result. A failure isn't
// recorded, and the next call tries again.
Status templateOnce(const Context& ctx, const std::string& admin, const std::string& name) {
  static std::mutex mu;
  static std::vector<std::string> ready;  // admin URL + template name already checked
  std::lock_guard<std::mutex> lock(mu);
  const std::string key = admin + "\n" + name;
  if (std::find(ready.begin(), ready.end(), key) != ready.end()) return Ok();
  if (auto st = ensureTemplate(ctx, admin, name); !st) return st;
  ready.push_back(key);
  return Ok();
}

}  // namespace

std::optional<std::string> TestDatabaseURL() {
  const char* v = std::getenv("VL_TEST_DATABASE_URL");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string WithDatabaseName(std::string_view url, std::string_view database) {
  std::string out(url);
  size_t scheme = out.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t query = out.find('?', start);
  size_t slash = out.find('/', start);
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    // No path: add one before the query.
    size_t at = query == std::string::npos ? out.size() : query;
    out.insert(at, "/" + std::string(database));
    return out;
  }
  size_t end = query == std::string::npos ? out.size() : query;
  out.replace(slash + 1, end - slash - 1, database);
  return out;
}

TestDatabase::TestDatabase(std::string admin, std::string name)
    : admin_(std::move(admin)), name_(std::move(name)), url_(WithDatabaseName(admin_, name_)) {}

// A moved-from string has no guaranteed value, so name_ is emptied explicitly; otherwise both
// objects could drop the same database.
TestDatabase::TestDatabase(TestDatabase&& o) noexcept
    : admin_(std::move(o.admin_)), name_(std::exchange(o.name_, "")), url_(std::move(o.url_)) {}

TestDatabase& TestDatabase::operator=(TestDatabase&& o) noexcept {
  if (this != &o) {
    drop();
    admin_ = std::move(o.admin_);
    name_ = std::exchange(o.name_, "");
    url_ = std::move(o.url_);
  }
  return *this;
}

TestDatabase::~TestDatabase() {
  drop();
}

// Best effort, since the destructor calls it: errors are ignored, and the name is cleared even
// when the server can't be reached.
void TestDatabase::drop() {
  if (name_.empty()) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTimeout);
  if (auto conn = pg::Conn::Connect(ctx, admin_)) {
    // FORCE: a test that left a connection open must not leak its database.
    (void)conn->Exec(ctx, "DROP DATABASE IF EXISTS " + ident(name_) + " WITH (FORCE)");
  }
  cancel();
  name_.clear();
}

Result<TestDatabase> TestDatabase::CreateMigrated(std::string_view adminURL) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTimeout);
  std::string admin(adminURL);
  std::string tmpl = templateName();
  auto st = templateOnce(ctx, admin, tmpl);
  cancel();
  if (!st) return Fail(st.error());
  return create(adminURL, tmpl);
}

Result<TestDatabase> TestDatabase::CreateEmpty(std::string_view adminURL) {
  return create(adminURL, "template0");
}

// Connects through the admin URL and not to the template, because a connection there would make
// the clone fail.
Result<TestDatabase> TestDatabase::create(std::string_view adminURL, std::string_view tmpl) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTimeout);
  auto conn = pg::Conn::Connect(ctx, adminURL);
  if (!conn) {
    cancel();
    return Fail(Wrap(conn.error(), "test database server"));
  }
  std::string name = randomName();
  auto r = conn->Exec(ctx, "CREATE DATABASE " + ident(name) + " TEMPLATE " + ident(tmpl));
  cancel();
  if (!r) return Fail(r.error());
  return TestDatabase(std::string(adminURL), name);
}

}  // namespace vl::schema
