/*
 * Turns a deployment preview and the deploy screens' raw input into text, outcomes and maps,
 * keeping no state between calls. One preview is read several ways: preflightChecks reduces it to
 * rows and preflightVerdict counts those rows, while previewConfirmLabel and the line builders go
 * back to the preview itself, so a rule changed for the rows does not reach the button or the
 * findings on its own. Small predicates at the top give them one shared meaning of an unavailable
 * or wrongly built image. Other functions parse typed text, returning rejected input as an error
 * or an empty optional, and filter the stack catalog.
 */
#include "app/core/deploy_flow_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/core/compose_logic.h"
#include "app/core/image_records.h"

namespace vl::app {

namespace {

// snprintf bounds the write to the buffer and terminates it, so the returned string is well formed
// even if a huge value is cut. 1.5 gives "1.50".
std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string n(size_t v) {
  return std::to_string(v);
}

bool unavailable(const DeploymentImageCheck& c) {
  return !c.available;
}
// Asks for availability first, so an image counts as unavailable or as built for another
// architecture, not as both.
bool otherArchitecture(const DeploymentImageCheck& c) {
  return c.available && !c.archCompatible;
}

// The separator goes before each part but the first, so an empty list gives an empty string and a
// single part stands alone.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Matches the refusal's check word exactly. The words read in this code are "image", "ports" and
// "volumes"; a new kind needs its own row rule in preflightChecks and its own pass in
// validationFindings to be shown.
size_t refusalsOf(const DeploymentPreview& p, std::string_view check) {
  return static_cast<size_t>(
      std::ranges::count_if(p.refusals, [&](const auto& r) { return r.check == check; }));
}

// Services whose image the deployment cannot run: unavailable by the image
// check, or refused by the agent (no image at all) where nothing was checked.
size_t unavailableImages(const DeploymentPreview& p) {
  std::vector<std::string> services;
  for (const auto& c : p.imageChecks)
    if (unavailable(c)) services.push_back(c.service);
  // The search keeps a service that failed its image check from being counted again for its
  // refusal: a failed check for "a" plus image refusals for "a" and "n" give 2.
  for (const auto& r : p.refusals)
    if (r.check == "image" && std::ranges::find(services, r.service) == services.end())
      services.push_back(r.service);
  return services.size();
}

// A row's detail from its parts.
std::string details(const std::vector<std::string>& parts) {
  return joined(parts, ", ");
}

}  // namespace

TextMap deploySetupEnvironment(const std::vector<EnvVariable>& variables) {
  TextMap env;
  // Rows without a key are dropped, and the value is stored as typed, blanks included.
  for (const auto& v : variables)
    if (!v.key.empty()) env.set(v.key, v.defaultValue);
  return env;
}

// Sets only the strategy; the other fields keep the defaults of DeploymentMetadata, so a changed
// default there also changes what skipping sends.
DeploymentMetadata skippedDeployMetadata() {
  DeploymentMetadata m;
  m.updateStrategy = "recreate";
  return m;
}

// Builds each row from its own part of the preview, independently of the others. Every branch
// pushes exactly one row, which is what keeps the count and the order fixed; a new branch must do
// the same.
std::vector<PreflightCheck> preflightChecks(const DeploymentPreview& p) {
  std::vector<PreflightCheck> rows;
  using O = CheckOutcome;
  // No resource check means unknown, not bad, so the row is skipped rather than failed. When there
  // is one, a shortage of CPU or memory fails the row whatever the risk word says, and the word
  // decides only if both suffice.
  if (!p.resourceCheck) {
    rows.push_back({"CPU, memory & disk", O::skipped, "Server hasn't reported its capacity yet"});
  } else if (p.resourceCheck->sufficientCpu && p.resourceCheck->sufficientMemory) {
    // Any word other than "high" or "medium" reads as low risk, the same reading
    // resourceSummaryLines uses.
    const std::string& risk = p.resourceCheck->riskScore;
    if (risk == "high")
      rows.push_back({"CPU, memory & disk", O::fail, "High risk"});
    else if (risk == "medium")
      rows.push_back({"CPU, memory & disk", O::warn, "Medium risk"});
    else
      rows.push_back({"CPU, memory & disk", O::pass, "Low risk"});
  } else {
    rows.push_back({"CPU, memory & disk", O::fail, "Not enough capacity"});
  }

  // What the agent refuses fails its row: the deployment would fail there.
  size_t portRefusals = refusalsOf(p, "ports");
  // Conflicts and refusals are separate lists and are counted separately, so one port found in
  // both shows in both parts, as in "1 already in use, 1 will fail".
  if (!p.portConflicts.empty() || portRefusals > 0) {
    std::vector<std::string> parts;
    if (!p.portConflicts.empty()) parts.push_back(n(p.portConflicts.size()) + " already in use");
    if (portRefusals > 0) parts.push_back(n(portRefusals) + " will fail");
    rows.push_back({"Host ports", O::fail, details(parts)});
  } else {
    rows.push_back({"Host ports", O::pass, "No conflicts"});
  }

  // A policy refusal fails the images row whether or not the registry was asked.
  size_t u = unavailableImages(p);
  size_t refused = p.imagePolicyRefusals.size();
  // Tested before the empty-checks case below, because refusals can exist without any image check
  // and would otherwise be hidden behind "Not checked". Images built for another architecture are
  // only counted once nothing here fails the row.
  if (u > 0 || refused > 0) {
    std::vector<std::string> parts;
    if (u > 0) parts.push_back(n(u) + " unavailable");
    if (refused > 0) parts.push_back(n(refused) + " not approved");
    rows.push_back({"Images & architecture", O::fail, details(parts)});
  } else if (p.imageChecks.empty()) {
    rows.push_back({"Images & architecture", O::skipped, "Not checked"});
  } else {
    auto a = static_cast<size_t>(std::ranges::count_if(p.imageChecks, otherArchitecture));
    if (a == 0)
      rows.push_back({"Images & architecture", O::pass, "All available"});
    else
      rows.push_back({"Images & architecture", O::warn, n(a) + " not built for this server"});
  }

  size_t volumeRefusals = refusalsOf(p, "volumes");
  // A refusal outranks warnings: the row fails, and the warnings are still counted in the detail.
  // Warnings alone only warn.
  if (volumeRefusals > 0) {
    std::vector<std::string> parts = {n(volumeRefusals) + " will fail"};
    if (!p.volumeWarnings.empty()) parts.push_back(n(p.volumeWarnings.size()) + " issue(s)");
    rows.push_back({"Volume paths", O::fail, details(parts)});
  } else if (!p.volumeWarnings.empty()) {
    rows.push_back({"Volume paths", O::warn, n(p.volumeWarnings.size()) + " issue(s)"});
  } else {
    rows.push_back({"Volume paths", O::pass, "Valid"});
  }

  if (!p.missingSecrets.empty())
    rows.push_back({"Secrets & variables", O::fail, n(p.missingSecrets.size()) + " missing"});
  else
    rows.push_back({"Secrets & variables", O::pass, "All set"});

  // Network findings have no failing case here, so this row can at worst warn.
  if (!p.networkWarnings.empty())
    rows.push_back({"Networks", O::warn, n(p.networkWarnings.size()) + " issue(s)"});
  else
    rows.push_back({"Networks", O::pass, "Valid"});
  return rows;
}

// Counts rows, not the findings inside them: two network warnings are one warning. Failures hide
// the warnings, and skipped rows are not counted, so passed and skipped rows together still read
// "All checks passed".
std::string preflightVerdict(const std::vector<PreflightCheck>& checks) {
  size_t failed = 0, warned = 0;
  for (const auto& c : checks) {
    if (c.outcome == CheckOutcome::fail) ++failed;
    if (c.outcome == CheckOutcome::warn) ++warned;
  }
  if (failed) return n(failed) + " check(s) failed";
  if (warned) return "Passed with " + n(warned) + " warning(s)";
  return "All checks passed";
}

// Takes a refusal of any kind, so a "ports" refusal counts here even though an entry in
// portConflicts does not; previewConfirmLabel tests that list itself.
bool previewHasValidationIssues(const DeploymentPreview& p) {
  return std::ranges::any_of(
             p.imageChecks, [](const auto& c) { return unavailable(c) || otherArchitecture(c); }) ||
         !p.volumeWarnings.empty() || !p.missingSecrets.empty() || !p.networkWarnings.empty() ||
         !p.refusals.empty() || !p.imagePolicyRefusals.empty();
}

std::string previewConfirmLabel(const DeploymentPreview& p) {
  // The server refuses the create itself: the button must not promise a deployment.
  if (!p.imagePolicyRefusals.empty()) return std::string(kRefusedByPolicyLabel);
  // Only the risk word is looked at, not the sufficiency flags: too little memory at low risk
  // fails its row but does not change the label by itself.
  bool highRisk = p.resourceCheck && p.resourceCheck->riskScore == "high";
  if (highRisk || !p.portConflicts.empty() || previewHasValidationIssues(p)) return "Deploy anyway";
  return "Deploy";
}

// The risk line comes from the word alone, while the sufficiency flags colour only the request
// lines, so a low-risk line can stand above a failed one.
std::vector<ToneLine> resourceSummaryLines(const DeploymentResourceCheck& c) {
  std::vector<ToneLine> out;
  if (c.riskScore == "high")
    out.push_back({"High risk", LineTone::fail});
  else if (c.riskScore == "medium")
    out.push_back({"Medium risk", LineTone::warn});
  else
    out.push_back({"Low risk", LineTone::pass});
  if (c.requestedMemoryBytes > 0) {
    std::string line = "Requests " + formatBytes(c.requestedMemoryBytes) + " of " +
                       formatBytes(c.serverAvailableMemoryBytes) + " available";
    if (!c.sufficientMemory)
      out.push_back({line + " \u2014 not enough memory", LineTone::fail});
    else
      out.push_back({line, LineTone::plain});
  }
  // Requests are in billionths of a core and capacity is in cores, so the request is divided by
  // 1e9 as a double: 1500000000 shows as 1.50. Integer division would lose the fraction.
  if (c.requestedNanoCpus > 0) {
    std::string line = "Requests " + twoDecimals(static_cast<double>(c.requestedNanoCpus) / 1e9) +
                       " of " + twoDecimals(c.serverAvailableCpuCores) + " CPU cores available";
    if (!c.sufficientCpu)
      out.push_back({line + " \u2014 not enough CPU", LineTone::fail});
    else
      out.push_back({line, LineTone::plain});
  }
  // Needs both requests to be zero; with only one of them set, the other is left out without a
  // note.
  if (c.requestedMemoryBytes == 0 && c.requestedNanoCpus == 0)
    out.push_back(
        {"No CPU/memory limits declared \u2014 showing server capacity only.", LineTone::small});
  out.push_back({"Server: " + std::to_string(c.serverTotalCpus) + " CPU(s), " +
                     formatBytes(c.serverTotalMemoryBytes) + " RAM, " +
                     std::to_string(std::lround(c.serverDiskPercentUsed)) + "% disk used",
                 LineTone::small});
  return out;
}

// An id shorter than 12 characters is kept whole, since substr stops at the end of the string.
std::vector<std::string> portConflictLines(const DeploymentPreview& p) {
  std::vector<std::string> out;
  for (const auto& c : p.portConflicts)
    out.push_back(c.service + ": host port " + std::to_string(c.hostPort) + "/" + c.protocol +
                  " is already used by container " + c.containerId.substr(0, 12));
  return out;
}

// Errors and warnings are mixed: the order goes by kind, images first and networks last, and not
// by tone. Callers that want the worst first cannot rely on the first line.
std::vector<ToneLine> validationFindings(const DeploymentPreview& p) {
  std::vector<ToneLine> out;
  const std::string dot = "\u2022 ";
  for (const auto& c : p.imageChecks) {
    if (unavailable(c))
      out.push_back({dot + c.service + ": image \"" + c.image + "\" unavailable \u2014 " + c.error,
                     LineTone::fail});
    else if (otherArchitecture(c))
      out.push_back({dot + c.service + ": image \"" + c.image +
                         "\" doesn't publish a build for this server's architecture (has: " +
                         joined(c.platforms, ", ") + ")",
                     LineTone::warn});
  }
  // Emits the refusals of one kind in the order they arrived. Calling it once per kind groups
  // them, however the kinds are mixed in the list.
  auto refusals = [&](std::string_view check) {
    for (const auto& r : p.refusals)
      if (r.check == check) out.push_back({dot + r.service + ": " + r.message, LineTone::fail});
  };
  // A service with no image has its image check when a server was asked.
  for (const auto& r : p.refusals)
    if (r.check == "image" && std::ranges::none_of(p.imageChecks, [&](const auto& c) {
          return c.service == r.service && unavailable(c);
        }))
      out.push_back({dot + r.service + ": " + r.message, LineTone::fail});
  for (const auto& r : p.imagePolicyRefusals)
    out.push_back({dot + r.service + ": image \"" + r.image +
                       "\" is refused by the approved-image policy \u2014 " + r.message,
                   LineTone::fail});
  refusals("ports");
  refusals("volumes");
  for (const auto& w : p.volumeWarnings)
    out.push_back({dot + w.service + ": " + w.message + " (" + w.target + ")", LineTone::warn});
  for (const auto& s : p.missingSecrets)
    out.push_back(
        {dot + "Environment variable \"" + s + "\" is referenced but not set", LineTone::fail});
  for (const auto& w : p.networkWarnings) out.push_back({dot + w, LineTone::warn});
  return out;
}

std::vector<std::string> previewServiceLines(const DeploymentPreviewService& s) {
  std::vector<std::string> out;
  if (!s.ports.empty()) out.push_back("Ports: " + joined(s.ports, ", "));
  if (!s.volumes.empty()) out.push_back("Volumes: " + joined(s.volumes, ", "));
  if (s.environmentCount > 0)
    out.push_back(std::to_string(s.environmentCount) + " environment variable(s)");
  // CPU and memory share one line, so they are gathered first; a limit of zero counts as not set
  // and leaves no stray separator.
  std::vector<std::string> limits;
  if (s.nanoCpus > 0) limits.push_back(twoDecimals(static_cast<double>(s.nanoCpus) / 1e9) + " CPU");
  if (s.memoryLimitBytes > 0) limits.push_back(formatBytes(s.memoryLimitBytes));
  if (!limits.empty()) out.push_back(joined(limits, " \u2022 "));
  return out;
}

// Stops at the first bad line and returns only its message; entries read before it are discarded
// with the map.
std::expected<TextMap, std::string> parseEnvLines(std::string_view text) {
  TextMap env;
  size_t start = 0;
  // The bound includes text.size() so that a last line without a newline and empty text both end
  // normally: start moves to size + 1 and the loop stops. A trailing newline only adds one empty
  // line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimText(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The first "=" splits the line, so later ones belong to the value: "KEY==x" gives "=x".
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0)
      return std::unexpected(std::string("Environment entries must use KEY=value."));
    std::string key = trimText(std::string_view(line).substr(0, eq));
    // Compares against ASCII ranges rather than using isalpha, so the result does not depend on
    // the locale and bytes of non-ASCII letters are refused.
    auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    bool valid = !key.empty() && head(key[0]) && std::ranges::all_of(key, [&](char c) {
      return head(c) || (c >= '0' && c <= '9');
    });
    if (!valid) return std::unexpected("Invalid environment variable name: " + key);
    // The value is not trimmed after the split: blanks right after "=" stay, while those at the
    // end of the line went with the trim of the whole line.
    env.set(key, line.substr(eq + 1));
  }
  return env;
}

std::optional<int64_t> parseDeployPort(std::string_view text) {
  std::string t = trimText(text);
  // Six digits already leave the range; longer texts never reach the sum.
  if (t.empty() || t.size() > 6 ||
      !std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Cannot throw: the text is one to six digits by now, so the sum is at most 999999.
  int64_t port = std::stoll(t);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string dockerfileRepositoryPath(std::string_view context, std::string_view dockerfile) {
  if (context.empty() || context == ".") return std::string(dockerfile);
  return std::string(context) + "/" + std::string(dockerfile);
}

std::string catalogCategoryLabel(const std::string& category) {
  if (category == "web") return "Web / Apps";
  if (category == "database") return "Databases";
  if (category == "ai") return "AI";
  if (category == "other") return "Other";
  return category;
}

// Collects each category once by searching the result so far, then sorts by the raw value and not
// by the label shown for it.
std::vector<std::string> catalogCategories(const std::vector<StackSummary>& stacks) {
  std::vector<std::string> out;
  for (const auto& s : stacks)
    if (std::ranges::find(out, s.category) == out.end()) out.push_back(s.category);
  std::ranges::sort(out);
  return out;
}

std::vector<StackSummary> catalogStacks(const std::vector<StackSummary>& stacks,
                                        const std::optional<std::string>& category) {
  std::vector<StackSummary> out;
  // An empty string as the category is still a filter and matches stacks whose category is empty;
  // only a missing one returns all.
  for (const auto& s : stacks)
    if (!category || s.category == *category) out.push_back(s);
  return out;
}

}  // namespace vl::app
