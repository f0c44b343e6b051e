/*
 * Keeps the rollback entries of recreated containers in one table and reads them back. The single
 * writer consumes, re-keys, inserts and trims in one transaction; the readers filter by server and
 * container id. While re-keying it also stores the former id in moved_from, which is what lets
 * RecreatedContainerID lead from an old id to the present one.
 */
#include "internal/quorlane/store/image_history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The column order has to match the reads in scanEntry. The text ends with its ORDER BY so that a
// LIMIT can be appended, and id settles the order of equal times.
constexpr std::string_view kEntrySelect =
    "SELECT id, previous_image, captured_at FROM image_rollback_history "
    "WHERE server_id = $1 AND container_id = $2 ORDER BY captured_at DESC, id";

// Reads the columns in select order and checks for a decoding error once, after the last of them.
Result<ImageRollbackEntry> scanEntry(sql::RowReader& r) {
  ImageRollbackEntry e;
  e.ID = r.Text();
  e.PreviousImage = r.Text();
  e.CapturedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return e;
}

}  // namespace

void to_json(nlohmann::json& j, const ImageRollbackEntry& e) {
  j = nlohmann::json::object();
  j["id"] = e.ID;
  j["previousImage"] = e.PreviousImage;
  j["capturedAt"] = FormatRFC3339(e.CapturedAt);
}

Status ImageHistoryQueries::RecordContainerRecreate(const Context& ctx,
                                                    const ContainerRecreate& in) {
  const std::string& current = in.NewContainerID.empty() ? in.OldContainerID : in.NewContainerID;
  // PostgreSQL rejects a negative LIMIT, so a negative Keep is treated as 0.
  int64_t keep = std::max<int64_t>(in.Keep, 0);
  // An error returned from the lambda undoes the steps before it.
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    if (!in.ConsumeEntryID.empty()) {
      auto d = c.Exec(ctx, "DELETE FROM image_rollback_history WHERE id = $1", in.ConsumeEntryID);
      if (!d) return Fail(d.error());
    }
    // Has to come before the trim, which looks at rows under the current id alone. Every row's
    // moved_from is overwritten: after c1, c2, c3 the rows name c2, and c1 no longer leads
    // anywhere.
    if (current != in.OldContainerID) {
      auto m = c.Exec(ctx,
                      "UPDATE image_rollback_history SET container_id = $3, moved_from = $2 "
                      "WHERE server_id = $1 AND container_id = $2",
                      in.ServerID, in.OldContainerID, current);
      if (!m) return Fail(m.error());
    }
    // The update above could not reach this new row, so it gets its own moved_from. For a
    // container without earlier history it is the one row carrying the link.
    if (!in.PreviousImage.empty()) {
      auto i = c.Exec(ctx,
                      "INSERT INTO image_rollback_history (server_id, container_id, "
                      "previous_image, moved_from) VALUES ($1, $2, $3, $4)",
                      in.ServerID, current, in.PreviousImage,
                      current != in.OldContainerID ? std::optional<std::string>(in.OldContainerID)
                                                   : std::nullopt);
      if (!i) return Fail(i.error());
    }
    // Runs even when nothing was inserted. With Keep 0 the subquery is empty, NOT IN holds for
    // every row, and the whole history goes.
    auto t = c.Exec(ctx,
                    "DELETE FROM image_rollback_history WHERE server_id = $1 AND container_id = $2 "
                    "AND id NOT IN (SELECT id FROM image_rollback_history WHERE server_id = $1 "
                    "AND container_id = $2 ORDER BY captured_at DESC, id LIMIT $3)",
                    in.ServerID, current, keep);
    if (!t) return Fail(t.error());
    return Ok();
  });
}

Result<std::vector<ImageRollbackEntry>> ImageHistoryQueries::ListImageRollbackHistory(
    const Context& ctx, std::string_view server_id, std::string_view container_id) {
  return sql::ScanAll<ImageRollbackEntry>(exec(ctx, kEntrySelect, server_id, container_id),
                                          scanEntry);
}

Result<std::string> ImageHistoryQueries::RecreatedContainerID(const Context& ctx,
                                                              std::string_view server_id,
                                                              std::string_view container_id) {
  // Follows one step, and only while a row with that moved_from survives: a recreate that leaves
  // no entries also leaves no link.
  auto rows = exec(ctx,
                   "SELECT container_id FROM image_rollback_history WHERE server_id = $1 AND "
                   "moved_from = $2 ORDER BY captured_at DESC, id LIMIT 1",
                   server_id, container_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrNotFound);
  return (*rows)[0].Text(0);
}

Result<ImageRollbackEntry> ImageHistoryQueries::LatestImageRollbackHistory(
    const Context& ctx, std::string_view server_id, std::string_view container_id) {
  return sql::ScanOne<ImageRollbackEntry>(
      exec(ctx, fmt::format("{} LIMIT 1", kEntrySelect), server_id, container_id), scanEntry,
      ErrNotFound);
}

}  // namespace vl::store
