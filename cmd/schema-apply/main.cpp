// vl-schema-apply: brings the database at a URL to the current schema with the
// installer's own migrator. For the quickstart and for tests.
//
//   vl-schema-apply DATABASE_URL
//   vl-schema-apply --database-url=DATABASE_URL

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/schema/migrate.h"
#include "internal/shared/context/context.h"

namespace {

// Takes one database URL from the command line, runs the migrator on it and prints a line for each
// migration applied. Bad usage exits with 2, a failed migration with 1, and success or a request
// for help with 0. SIGINT and SIGTERM are tied to the context that the migration runs under.
constexpr std::string_view kUsage =
    "usage: vl-schema-apply DATABASE_URL\n"
    "       vl-schema-apply --database-url=DATABASE_URL\n";

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view name = a;
    // One dash or two make no difference: -database-url=X and --database-url=X set the same value.
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      if (!url.empty()) {
        fmt::print(stderr, "vl-schema-apply: more than one database URL given\n{}", kUsage);
        return 2;
      }
      url = a;
      continue;
    }
    if (name == "h" || name == "help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (name.starts_with("database-url=")) {
      // The separate form below needs a following argument, so a trailing --database-url is
      // reported as an unknown option instead of reading past argv.
      url = name.substr(std::string_view("database-url=").size());
    } else if (name == "database-url" && i + 1 < argc) {
      url = argv[++i];
    } else {
      fmt::print(stderr, "vl-schema-apply: unknown option {}\n{}", a, kUsage);
      return 2;
    }
  }
  if (url.empty()) {
    fmt::print(stderr, "vl-schema-apply: no database URL given\n{}", kUsage);
    return 2;
  }

  auto [ctx, cancel] = vl::SignalContext(vl::Context::Background(), {SIGINT, SIGTERM});
  int applied = 0;
  vl::schema::MigrateOptions opts;
  opts.onApplied = [&applied](const vl::schema::MigrationFile& f, int) {
    ++applied;
    fmt::print("applied {}\n", f.name);
    // Flushed per migration, so progress shows at once even when stdout is a pipe.
    std::fflush(stdout);
  };
  // The URL may carry a password, so it is never printed.
  auto st = vl::schema::migrate(ctx, url, opts);
  cancel();
  if (!st) {
    fmt::print(stderr, "vl-schema-apply: {}\n", st.error().Message());
    return 1;
  }
  fmt::print("schema is current ({} migration{} applied)\n", applied, applied == 1 ? "" : "s");
  return 0;
}
