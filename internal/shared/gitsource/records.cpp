/*
 * Turns repository, ref and commit records into the forms callers need: a login name, a date
 * string, JSON. The JSON overloads for key-sorted and insertion-ordered documents share one
 * template per record, so both carry the same fields. The process-wide settings also live here,
 * behind a mutex, and go in and out whole, by copy.
 */
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/shared/gitsource/gitsource.h"

namespace vl::gitsource {

std::string Repo::AuthUsername() const {
  if (!Username.empty()) return Username;
  if (Provider == "gitlab") return "oauth2";
  if (Provider == "bitbucket") return "x-token-auth";
  return "git";
}

bool ValidProvider(std::string_view p) {
  return p == "github" || p == "gitlab" || p == "azure_devops" || p == "bitbucket" ||
         p == "generic";
}

std::string FormatCommitDate(const Commit& c) {
  using namespace std::chrono;
  // The offset is added before the split into day and time, so the date can roll over: 23:30 UTC
  // at +90 prints 01:00 of the next day.
  auto local = floor<seconds>(c.Date) + minutes(c.OffsetMinutes);
  // Rounds down even before 1970, so the remaining time of day is never negative.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (c.OffsetMinutes == 0) return out + "Z";
  // The sign is printed apart from the magnitude: -30 gives "-00:30", where -30 / 60 alone would
  // lose it.
  int off = std::abs(c.OffsetMinutes);
  return out + fmt::format("{}{:02}:{:02}", c.OffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

const FileNotFoundError* AsFileNotFound(const Error& err) {
  if (!err.Is(ErrFileNotFound)) return nullptr;
  return err.Detail<FileNotFoundError>();
}

namespace {
template <class J>
void refJSON(J& j, const Ref& r) {
  j = J::object();
  j["name"] = r.Name;
  j["commit"] = r.Commit;
}
template <class J>
void refsJSON(J& j, const Refs& r) {
  j = J::object();
  // Set before the loop so that an empty list gives [] rather than a missing key.
  j["branches"] = J::array();
  for (const auto& b : r.Branches) j["branches"].push_back(b);
  j["tags"] = J::array();
  for (const auto& t : r.Tags) j["tags"].push_back(t);
}
template <class J>
void commitJSON(J& j, const Commit& c) {
  j = J::object();
  j["hash"] = c.Hash;
  j["message"] = c.Message;
  j["author"] = c.Author;
  j["date"] = FormatCommitDate(c);
}
}  // namespace

void to_json(nlohmann::json& j, const Ref& r) {
  refJSON(j, r);
}
void to_json(nlohmann::json& j, const Refs& r) {
  refsJSON(j, r);
}
void to_json(nlohmann::json& j, const Commit& c) {
  commitJSON(j, c);
}
void to_json(nlohmann::ordered_json& j, const Ref& r) {
  refJSON(j, r);
}
void to_json(nlohmann::ordered_json& j, const Refs& r) {
  refsJSON(j, r);
}
void to_json(nlohmann::ordered_json& j, const Commit& c) {
  commitJSON(j, c);
}

namespace {
std::mutex g_settings_mu;
Settings g_settings;
}  // namespace

void SetSettings(const Settings& s) {
  std::lock_guard lock(g_settings_mu);
  g_settings = s;
}

// Changes to the returned copy take effect only through SetSettings.
Settings GetSettings() {
  std::lock_guard lock(g_settings_mu);
  return g_settings;
}

}  // namespace vl::gitsource
