#pragma once
// The images a standalone container ran before each recreate, per server and
// container, so a recreate can be rolled back. The history follows the
// container to its new engine id at every recreate.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct ImageRollbackEntry {
  std::string ID;
  std::string PreviousImage;
  std::chrono::system_clock::time_point CapturedAt;
};
void to_json(nlohmann::json& j, const ImageRollbackEntry& e);

struct ContainerRecreate {
  std::string ServerID;
  std::string OldContainerID;
  std::string NewContainerID;  // empty: unchanged
  std::string ConsumeEntryID;  // empty: none
  std::string PreviousImage;   // empty: none
  int64_t Keep = 5;            // entries kept for the container (0 clears it)
};

class ImageHistoryQueries : protected virtual StoreBase {
 public:
  // One transaction: consume the entry, re-key the history to the new id,
  // record the previous image, keep the newest `Keep`.
  Status RecordContainerRecreate(const Context& ctx, const ContainerRecreate& r);
  // Newest first.
  Result<std::vector<ImageRollbackEntry>> ListImageRollbackHistory(const Context& ctx,
                                                                   std::string_view server_id,
                                                                   std::string_view container_id);
  // The id a recreate gave the container that had `container_id`, as its
  // history records it; ErrNotFound when none did.
  Result<std::string> RecreatedContainerID(const Context& ctx, std::string_view server_id,
                                           std::string_view container_id);
  // ErrNotFound for an empty history.
  Result<ImageRollbackEntry> LatestImageRollbackHistory(const Context& ctx,
                                                        std::string_view server_id,
                                                        std::string_view container_id);
};

}  // namespace vl::store
