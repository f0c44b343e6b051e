#include "internal/quorlane/app/shutdown_notes.h"

#include <utility>

namespace vl::app {

namespace {

// The value of ` key=` in a line as log::FormatLine writes it, unquoted;
// empty when the key is not there.
std::string fieldValue(std::string_view line, std::string_view key) {
  for (size_t at = 0; at < line.size();) {
    const size_t eq = line.find('=', at);
    if (eq == std::string_view::npos) return "";
    const std::string_view name = line.substr(at, eq - at);
    size_t next = eq + 1;
    std::string value;
    if (next < line.size() && line[next] == '"') {
      for (++next; next < line.size() && line[next] != '"'; ++next) {
        if (line[next] == '\\' && next + 1 < line.size()) ++next;
        value += line[next];
      }
      ++next;  // the closing quote
    } else {
      const size_t end = std::min(line.find(' ', next), line.size());
      value = line.substr(next, end - next);
      next = end;
    }
    if (name == key) return value;
    at = next + 1;  // past the blank before the next key
  }
  return "";
}

}  // namespace

ShutdownNotes::ShutdownNotes(log::Sink out) : out_(std::move(out)) {}

log::Sink ShutdownNotes::Sink() {
  return [this](std::string_view line) { write(line); };
}

void ShutdownNotes::Begin() {
  std::lock_guard<std::mutex> g(mu_);
  stopping_ = true;
}

std::string ShutdownNotes::CutShort(std::string_view line) {
  if (line.find(" level=ERROR ") == std::string_view::npos) return "";
  const std::string error = fieldValue(line, "error");
  // Only the stop's own cancellations: any other error is a fault worth its line.
  if (error.find("context canceled") == std::string::npos &&
      error.find("shutting down") == std::string::npos)
    return "";
  std::string work = fieldValue(line, "msg");
  if (work.starts_with("failed to ")) work.erase(0, 10);
  return work.empty() ? "unnamed work" : work;
}

void ShutdownNotes::write(std::string_view line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      if (std::string work = CutShort(line); !work.empty()) {
        ++cut_[work];
        return;
      }
    }
  }
  out_(line);
}

void ShutdownNotes::Report(const log::Logger& logger) {
  std::string work;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = false;
    for (const auto& [name, n] : cut_) {
      if (!work.empty()) work += ", ";
      work += name;
      if (n > 1) work += " (" + std::to_string(n) + ")";
    }
    cut_.clear();
  }
  if (!work.empty()) logger.Warn("shutdown cut short", {{"work", work}});
}

}  // namespace vl::app
