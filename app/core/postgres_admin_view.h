#pragma once
// The PostgreSQL administration page's texts without widgets: the monitoring
// rows, session, statement, database and table lines, which databases may be
// deleted, the connection-limit answer, the connection test's message and the
// saved CSV's file name. Values the page shows "as received" keep the JSON's
// own number form (an integer stays an integer, a real its digits).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/instant.h"
#include "app/core/record_types.h"

namespace vl::app {

// A value as the server sent it: a string unchanged, a number in its own
// decimal form, anything else as JSON; missing or null is the empty text.
std::string pgShown(const Json& object, std::string_view key);
// The whole-number part of a number (0 when missing or not a number),
// clamped to the 64-bit range.
int64_t pgWholePart(const Json& object, std::string_view key);

struct PgRow {
  std::string label, value;
  friend bool operator==(const PgRow&, const PgRow&) = default;
};
// The overview's cards after the version heading, in order; the metrics and
// alerts places between them are the page's own.
std::string pgServerHeading(const Json& overview);
std::string pgConnectionsText(const Json& overview);
std::vector<PgRow> pgOverviewCountersRows(const Json& overview);  // before the metrics
std::vector<PgRow> pgOverviewRows(const Json& overview);          // after the metrics
std::vector<PgRow> pgMetricsRows(const Json& metrics);

// One client session's card.
std::string pgSessionTitle(const Json& session);
std::string pgSessionSubtitle(const Json& session);
// The session's pid when it is an integer.
std::optional<int64_t> pgSessionPid(const Json& session);
// One recorded statement's card.
std::string pgSlowQueryTitle(const Json& entry);
std::string pgSlowQueryMax(const Json& entry);

struct PgDatabaseRow {
  std::string name, size;
  bool deletable = false;
};
struct PgTableRow {
  std::string title, detail, total;
};
// Whether the Storage tab offers "Delete database" for `name`: never for the
// instance's own database, "postgres" or a name beginning "template" (exact,
// case-sensitive), and only with the right to administer.
bool pgCanDeleteDatabase(std::string_view name, std::string_view ownDatabase, bool canAdminister);
std::vector<PgDatabaseRow> pgDatabaseRows(const Json& sizes, std::string_view ownDatabase,
                                          bool canAdminister);
std::vector<PgTableRow> pgTableRows(const Json& sizes);

// A connection limit typed as an optional sign and digits that fit 64 bits.
std::optional<int64_t> pgReadLimit(std::string_view text);
// "Connected to app (4 ms)".
std::string pgConnectedText(const Json& answer);
// "query-results-<milliseconds since the epoch>.csv".
std::string pgCsvFileName(Instant now);

}  // namespace vl::app
