#pragma once
// The deploy screens' rules without widgets: the setup dialog's environment
// map, the preview's six checks with their verdict, confirm label and
// summary lines, the repository deploy's environment text, port and
// Dockerfile path, and the stack catalog's categories.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/deployment_records.h"
#include "app/core/preview_records.h"
#include "app/core/source_records.h"

namespace vl::app {

// ---- Deployment setup ----

// Key to value of the editor's rows; a repeated key keeps its first place and
// takes the later row's value. Labels and secret marks are not carried.
TextMap deploySetupEnvironment(const std::vector<EnvVariable>& variables);
// What "Skip" answers: no environment, no texts, "recreate", both flags off.
DeploymentMetadata skippedDeployMetadata();

// ---- Preview ----

enum class CheckOutcome { pass, warn, fail, skipped };

struct PreflightCheck {
  std::string label;
  CheckOutcome outcome = CheckOutcome::pass;
  std::string detail;
  friend bool operator==(const PreflightCheck&, const PreflightCheck&) = default;
};

// Always six rows, in their fixed order.
std::vector<PreflightCheck> preflightChecks(const DeploymentPreview& preview);
// "2 check(s) failed", "Passed with 1 warning(s)" or "All checks passed".
std::string preflightVerdict(const std::vector<PreflightCheck>& checks);
// Images unavailable or built for another architecture, volume, secret or
// network findings, what the agent or the image policy will refuse (port
// conflicts and the resource check don't count).
bool previewHasValidationIssues(const DeploymentPreview& preview);
// The confirm button when the approved-image policy refuses an image: the
// server refuses the create, so no deployment is promised.
inline constexpr std::string_view kRefusedByPolicyLabel = "Deploy (refused by image policy)";
// kRefusedByPolicyLabel on a policy refusal; else "Deploy anyway" on high
// risk, a port conflict or a validation finding (what the agent will refuse
// included); else "Deploy".
std::string previewConfirmLabel(const DeploymentPreview& preview);

// The tone a summary line is drawn in.
enum class LineTone { plain, small, pass, warn, fail };
struct ToneLine {
  std::string text;
  LineTone tone = LineTone::plain;
  friend bool operator==(const ToneLine&, const ToneLine&) = default;
};

// The resource summary: the risk word first (its tone is the dot's), then
// the requested memory and CPU, the no-limits note, the server's capacity.
std::vector<ToneLine> resourceSummaryLines(const DeploymentResourceCheck& check);
// One line per conflict; container ids cut to 12 characters.
std::vector<std::string> portConflictLines(const DeploymentPreview& preview);
// The findings, each starting with "• ", in their fixed order.
std::vector<ToneLine> validationFindings(const DeploymentPreview& preview);
// A service's lines under its name and image: ports, volumes, variables, limits.
std::vector<std::string> previewServiceLines(const DeploymentPreviewService& service);

// ---- Deploy from a repository ----

// KEY=value lines: blank and "#" lines skipped, a repeated key keeps its first
// place and takes the later value; the failure's message otherwise.
std::expected<TextMap, std::string> parseEnvLines(std::string_view text);
// The trimmed text as a port from 1 to 65535, or nothing.
std::optional<int64_t> parseDeployPort(std::string_view text);
// The Dockerfile's path in the repository: "<context>/<file>", or the file
// alone when the context is "." or empty.
std::string dockerfileRepositoryPath(std::string_view context, std::string_view dockerfile);

inline constexpr std::string_view kRepositoryDeployRequired =
    "Name, branch, server, and a valid port are required.";

// ---- Stack catalog ----

// "Web / Apps", "Databases", "AI", "Other", else the value itself.
std::string catalogCategoryLabel(const std::string& category);
// The distinct categories in plain string order.
std::vector<std::string> catalogCategories(const std::vector<StackSummary>& stacks);
// The stacks of `category` (all without one), in the server's order.
std::vector<StackSummary> catalogStacks(const std::vector<StackSummary>& stacks,
                                        const std::optional<std::string>& category);

}  // namespace vl::app
