#pragma once
// Private registries (passwords sealed at rest), the approved-image policy and
// the last vulnerability scan of each image reference.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct Registry {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Username;
  std::string Password;  // plain; never written to JSON
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const Registry& r);

struct ApprovedImage {
  std::string ID;
  std::string Pattern;
  std::string Note;
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const ApprovedImage& a);

struct ImageScan {
  std::string ID;
  std::string ImageRef;
  std::chrono::system_clock::time_point ScannedAt;
  int64_t CriticalCount = 0;
  int64_t HighCount = 0;
  int64_t MediumCount = 0;
  int64_t LowCount = 0;
  int64_t UnknownCount = 0;
  std::string RawResult;  // raw JSON text; empty = none
  std::string Error;
};
void to_json(nlohmann::json& j, const ImageScan& s);

// Checks an approved-image pattern before it is stored (messages for the user).
Status ValidateImagePattern(std::string_view pattern);

class ImageQueries : protected virtual StoreBase {
 public:
  // By name; passwords opened.
  Result<std::vector<Registry>> ListRegistries(const Context& ctx);
  Result<Registry> GetRegistry(const Context& ctx, std::string_view id);
  Result<std::string> CreateRegistry(const Context& ctx, std::string_view name,
                                     std::string_view url, std::string_view username,
                                     std::string_view password);
  // A missing row is no error.
  Status DeleteRegistry(const Context& ctx, std::string_view id);

  // By pattern.
  Result<std::vector<ApprovedImage>> ListApprovedImages(const Context& ctx);
  // The caller validates the pattern first; an empty creator is stored as none.
  Result<std::string> CreateApprovedImage(const Context& ctx, std::string_view pattern,
                                          std::string_view note, std::string_view created_by);
  Status DeleteApprovedImage(const Context& ctx, std::string_view id);
  Result<bool> GetImagePolicyEnabled(const Context& ctx);
  Status SetImagePolicyEnabled(const Context& ctx, bool enabled);
  // Whether any stored pattern approves the reference; a failed load is an error.
  Result<bool> IsImageApproved(const Context& ctx, std::string_view image_ref);

  // One row per reference: a new scan replaces every count, the raw result and
  // the error of the old one, and takes the database's time.
  Status UpsertImageScan(const Context& ctx, const ImageScan& scan);
  Result<ImageScan> GetImageScan(const Context& ctx, std::string_view image_ref);
};

}  // namespace vl::store
