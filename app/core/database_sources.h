#pragma once
// Which backups the database detail screen offers as the source of a
// migration, a refresh or a clone. The GUI thread calls these; the choice
// collector runs its requests through `api` and answers on `context`'s
// thread, owning only the list it builds until it hands it over.

#include <QObject>
#include <functional>
#include <string>
#include <vector>

#include "app/core/api_client.h"

namespace vl::app {

// A backup with the database it was taken of.
struct DatabaseSourceChoice {
  Backup backup;
  DatabaseInstance source;
};

// PostgreSQL databases of an older major than `me` (never `me` itself).
std::vector<DatabaseInstance> databaseMigrateCandidates(const std::vector<DatabaseInstance>& all,
                                                        const DatabaseInstance& me);
// Other PostgreSQL databases of the same major, admin user and database name.
std::vector<DatabaseInstance> databaseRefreshCandidates(const std::vector<DatabaseInstance>& all,
                                                        const DatabaseInstance& me);
// A completed logical export, which a newer major can read.
bool databaseMigrateSource(const Backup& b);
// A completed consistent backup, which can replace a twin's data.
bool databaseRefreshSource(const Backup& b);
// The first completed consistent volume backup in `backups`, which a clone can
// restore; null when there is none.
const Backup* databaseCloneSource(const std::vector<Backup>& backups);

// Loads the details of `candidates` one after the other and keeps the backups
// `keep` accepts of those the user may manage; stops at the first failure.
void collectDatabaseSourceChoices(
    QObject* context, ApiClient* api, std::vector<DatabaseInstance> candidates,
    std::function<bool(const Backup&)> keep,
    std::function<void(ApiResult<std::vector<DatabaseSourceChoice>>)> done);

}  // namespace vl::app
