/*
 * Keeps a bounded run of log lines and decides which of them a search shows and how a row looks.
 * LogStore drops old lines but goes on counting them, so a line keeps its number. LogFilter
 * prepares its search once in the constructor, and matches() then applies it to each message.
 */
#include "app/core/log_view_model.h"

// Must precede the include: pcre2.h maps its generic names to the 8-bit functions by this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <QString>
#include <cstdio>

namespace vl::app {

void LogStore::append(std::vector<LogLine> lines) {
  for (auto& l : lines) lines_.push_back(std::move(l));
  // Still the full count, since moving the elements out leaves the vector's size alone. With 4,990
  // lines held, 13 more make end_ 5,003; three are dropped and firstNumber() becomes 3.
  end_ += lines.size();
  while (lines_.size() > kMaxLogLines) lines_.pop_front();
}

// end_ stays, so later lines continue the numbering.
void LogStore::clear() {
  lines_.clear();
}

// Members may be null when the constructor gives up halfway. Copies of a filter share this object,
// and matching writes to `data`, so copies must not match concurrently.
struct LogFilter::Regex {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  ~Regex() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

namespace {

QString lower(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower();
}

}  // namespace

LogFilter::LogFilter(std::string_view text, bool regex) {
  if (text.empty()) return;
  if (!regex) {
    all_ = false;
    lowered_ = lower(text);
    return;
  }
  auto r = std::make_shared<Regex>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  r->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_CASELESS,
                          &error, &offset, nullptr);
  // all_ is still true here, so a broken expression hides nothing.
  if (!r->code) return;
  (void)pcre2_jit_compile(r->code, PCRE2_JIT_COMPLETE);
  r->context = pcre2_match_context_create(nullptr);
  r->data = pcre2_match_data_create_from_pattern(r->code, nullptr);
  if (!r->context || !r->data) return;
  // Backtracking in a pattern such as (a+)+$ can grow exponentially; at a limit pcre2_match
  // returns a negative code.
  pcre2_set_match_limit(r->context, kMatchLimit);
  pcre2_set_depth_limit(r->context, kDepthLimit);
  pcre2_set_heap_limit(r->context, 4096);  // KiB
  regex_ = std::move(r);
  all_ = false;
}

bool LogFilter::matches(std::string_view message) const {
  if (all_) return true;
  if (regex_) {
    int rc = pcre2_match(regex_->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(),
                         0, 0, regex_->data, regex_->context);
    // A match that ran out of its limits counts as none.
    return rc >= 0;
  }
  return lower(message).contains(lowered_);
}

std::optional<uint32_t> logSeverityColor(std::string_view message) {
  std::string m = lower(message).toStdString();
  // Checked before "warn", so a message with both is red. Substrings count: "error-free" is red
  // too.
  for (const char* w : {"error", "fatal", "exception", "panic"})
    if (m.find(w) != std::string::npos) return 0xFFF0625A;
  if (m.find("warn") != std::string::npos) return 0xFFE0A93B;
  return std::nullopt;
}

std::string logTimeText(Instant t) {
  CivilTime c = t.toLocal().civil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buf;
}

std::string logContainerPrefix(std::string_view containerId) {
  return std::string(containerId.substr(0, 8));
}

std::vector<CombineCandidate> combineCandidates(const std::vector<FleetContainer>& containers,
                                                std::string_view containerId,
                                                const std::optional<std::string>& deploymentId) {
  std::vector<CombineCandidate> out;
  // Without this return, two absent ids would compare equal and unrelated containers would be
  // offered.
  if (!deploymentId) return out;
  for (const auto& c : containers) {
    if (c.info.containerId == containerId || c.info.deploymentId != deploymentId) continue;
    out.push_back({c.info.containerId, c.info.name.empty() ? c.info.containerId : c.info.name});
  }
  return out;
}

}  // namespace vl::app
