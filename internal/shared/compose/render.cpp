/*
 * Turns a list of service drafts into the text of a compose file. Render walks the drafts once,
 * checks each one just before writing its block, and stops at the first bad one. While it writes
 * the mounts it also gathers named volumes, which it declares in one top-level section after the
 * last service. Text from a draft goes through YamlQuote or YamlKey, except service names, which
 * are checked first so that they can stand bare.
 */
#include <charconv>
#include <set>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/compose/strings.h"

namespace vl::compose {
namespace {

bool isPlainName(std::string_view s) {
  return IsServiceName(s);
}

bool present(std::string_view s) {
  return !internal::TrimSpace(s).empty();
}

// "30s", "1m30s", "1h0m1s".
std::string durationText(int64_t seconds) {
  // The largest nonzero unit decides where the text starts, and the smaller ones are kept even at
  // zero: 90 gives "1m30s" and 3600 gives "1h0m0s".
  int64_t h = seconds / 3600;
  int64_t m = seconds % 3600 / 60;
  int64_t s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<size_t>(indent), ' ');
  out += text;
  out += '\n';
}

}  // namespace

std::string YamlQuote(std::string_view text) {
  return internal::Quote(text);
}

std::string YamlKey(std::string_view text) {
  // An empty key needs explicit quotes, since written bare it would leave nothing before the
  // colon.
  if (text.empty()) return "\"\"";
  if (isPlainName(text)) return std::string(text);
  return YamlQuote(text);
}

std::string FormatCPUs(int64_t nano_cpus) {
  double v = static_cast<double>(nano_cpus) / 1e9;
  char buf[400];
  // Without a precision, to_chars writes the shortest digits that read back to the same double, so
  // 500000000 gives "0.5" and 2000000000 gives "2". The fixed form rules out exponents: 1 gives
  // "0.000000001".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<std::string> Render(const std::vector<ServiceDraft>& services) {
  if (services.empty()) return Failf("at least one service is required");
  std::string out = "services:\n";
  // The views point into the caller's drafts, which must stay unchanged during the call.
  std::set<std::string_view> seen;
  std::vector<std::string> namedVolumes;
  // The set only filters out repeats; the vector keeps the order of first use, which becomes the
  // order of the declarations.
  std::set<std::string, std::less<>> namedSeen;
  for (const auto& s : services) {
    if (!isPlainName(s.name)) {
      return Fail(Error(YamlQuote(s.name) +
                        ": service names must contain only letters, digits, '.', '_', and '-'"));
    }
    if (!seen.insert(s.name).second) {
      return Fail(Error("duplicate service name " + internal::Quote(s.name)));
    }
    if (!present(s.image)) {
      return Fail(Error("service " + internal::Quote(s.name) + ": image is required"));
    }

    line(out, 2, s.name + ":");
    line(out, 4, "image: " + YamlQuote(s.image));
    if (present(s.command)) line(out, 4, "command: " + YamlQuote(s.command));
    if (!s.ports.empty()) {
      line(out, 4, "ports:");
      for (const auto& p : s.ports) {
        if (present(p)) line(out, 6, "- " + YamlQuote(p));
      }
    }
    if (!s.environment.empty()) {
      line(out, 4, "environment:");
      for (const auto& [k, v] : s.environment) line(out, 6, YamlKey(k) + ": " + YamlQuote(v));
    }
    if (!s.volumes.empty()) {
      line(out, 4, "volumes:");
      for (const auto& v : s.volumes) {
        if (!present(v)) continue;
        line(out, 6, "- " + YamlQuote(v));
        size_t colon = v.find(':');
        if (colon == std::string::npos) continue;
        std::string src = v.substr(0, colon);
        // Sources that start with '/', '.' or '~' are host paths and get no declaration:
        // "data:/data" yields "data", "./site:/x" yields nothing.
        if (src.empty() || src[0] == '/' || src[0] == '.' || src[0] == '~') continue;
        if (namedSeen.insert(src).second) namedVolumes.push_back(src);
      }
    }
    if (present(s.restart)) line(out, 4, "restart: " + YamlQuote(s.restart));
    // The headers are written only when at least one value will follow them, so no empty deploy
    // section appears.
    if (s.nano_cpus > 0 || s.memory_limit_bytes > 0 || s.memory_reservation_bytes > 0) {
      line(out, 4, "deploy:");
      line(out, 6, "resources:");
      if (s.nano_cpus > 0 || s.memory_limit_bytes > 0) {
        line(out, 8, "limits:");
        if (s.nano_cpus > 0) line(out, 10, "cpus: " + YamlQuote(FormatCPUs(s.nano_cpus)));
        if (s.memory_limit_bytes > 0) {
          line(out, 10, "memory: " + YamlQuote(std::to_string(s.memory_limit_bytes)));
        }
      }
      if (s.memory_reservation_bytes > 0) {
        line(out, 8, "reservations:");
        line(out, 10, "memory: " + YamlQuote(std::to_string(s.memory_reservation_bytes)));
      }
    }
    // Timings and retries are written only beside a test; without one they are dropped silently.
    if (present(s.health_check_test)) {
      line(out, 4, "healthcheck:");
      line(out, 6,
           "test: [" + YamlQuote("CMD-SHELL") + ", " + YamlQuote(s.health_check_test) + "]");
      if (s.health_check_interval_seconds > 0) {
        line(out, 6, "interval: " + YamlQuote(durationText(s.health_check_interval_seconds)));
      }
      if (s.health_check_timeout_seconds > 0) {
        line(out, 6, "timeout: " + YamlQuote(durationText(s.health_check_timeout_seconds)));
      }
      if (s.health_check_start_period_seconds > 0) {
        line(out, 6,
             "start_period: " + YamlQuote(durationText(s.health_check_start_period_seconds)));
      }
      if (s.health_check_retries > 0) {
        line(out, 6, "retries: " + std::to_string(s.health_check_retries));
      }
    }
  }
  if (!namedVolumes.empty()) {
    out += "\nvolumes:\n";
    for (const auto& v : namedVolumes) line(out, 2, YamlKey(v) + ": {}");
  }
  return out;
}

}  // namespace vl::compose
