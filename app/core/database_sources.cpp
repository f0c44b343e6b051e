/*
 * Finds databases and backups that can serve as a source. The candidate functions narrow a list of
 * instances; the collector then loads their details one by one and keeps the backups its predicate
 * accepts. The chain ends in done, with the full list or the first error.
 */
#include "app/core/database_sources.h"

#include <memory>

#include "app/core/database_view.h"

namespace vl::app {

namespace {

// Compared as a number so that 9 sorts below 16, which a comparison of texts would get wrong; 0
// when none can be read.
int majorNumber(const std::string& version) {
  return static_cast<int>(databaseReadInt(databaseMajorVersion(version)).value_or(0));
}

// One step of the chain: it loads candidate next, and the answer's handler calls it again with
// next + 1. The list is shared because each handler holds copies of what it captures.
void collectFrom(QObject* context, ApiClient* api, std::vector<DatabaseInstance> candidates,
                 std::function<bool(const Backup&)> keep,
                 std::function<void(ApiResult<std::vector<DatabaseSourceChoice>>)> done,
                 std::shared_ptr<std::vector<DatabaseSourceChoice>> acc, size_t next) {
  // An empty candidate list ends here at once, without a request.
  if (next >= candidates.size()) {
    done(std::move(*acc));
    return;
  }
  std::string id = candidates[next].id;
  api->getDatabase(id).then(context, [=](ApiResult<DatabaseDetail> r) {
    if (!r) {
      // What was gathered so far is dropped.
      done(std::unexpected(r.error()));
      return;
    }
    if (r->canManage)
      for (const Backup& b : r->backups)
        if (keep(b)) acc->push_back({b, candidates[next]});
    collectFrom(context, api, candidates, keep, done, acc, next + 1);
  });
}

}  // namespace

// Both kept out of line: inlined into the answer's handler, GCC 12 misreads the
// expected<> they came from as uninitialised.
[[gnu::noinline]] std::vector<DatabaseInstance> databaseMigrateCandidates(
    const std::vector<DatabaseInstance>& all, const DatabaseInstance& me) {
  std::vector<DatabaseInstance> out;
  int own = majorNumber(me.version);
  // The strict comparison also keeps me out, as its major is never below itself.
  for (const auto& d : all)
    if (d.engine == "postgresql" && majorNumber(d.version) < own) out.push_back(d);
  return out;
}

[[gnu::noinline]] std::vector<DatabaseInstance> databaseRefreshCandidates(
    const std::vector<DatabaseInstance>& all, const DatabaseInstance& me) {
  std::vector<DatabaseInstance> out;
  // The id test is needed here because a PostgreSQL me would match itself on everything else.
  for (const auto& d : all)
    if (d.id != me.id && d.engine == "postgresql" &&
        databaseMajorVersion(d.version) == databaseMajorVersion(me.version) &&
        d.adminUsername == me.adminUsername && d.databaseName == me.databaseName)
      out.push_back(d);
  return out;
}

bool databaseMigrateSource(const Backup& b) {
  return b.status == "completed" && b.format == "postgres_custom";
}

bool databaseRefreshSource(const Backup& b) {
  return b.status == "completed" && b.quiesced;
}

// The result points into backups, so it holds only while that list lives unchanged.
const Backup* databaseCloneSource(const std::vector<Backup>& backups) {
  for (const Backup& b : backups)
    if (b.status == "completed" && b.quiesced && b.format == "volumes") return &b;
  return nullptr;
}

void collectDatabaseSourceChoices(
    QObject* context, ApiClient* api, std::vector<DatabaseInstance> candidates,
    std::function<bool(const Backup&)> keep,
    std::function<void(ApiResult<std::vector<DatabaseSourceChoice>>)> done) {
  collectFrom(context, api, std::move(candidates), std::move(keep), std::move(done),
              std::make_shared<std::vector<DatabaseSourceChoice>>(), 0);
}

}  // namespace vl::app
