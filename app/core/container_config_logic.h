#pragma once
// The container detail screen's logic without widgets: the Overview's row
// texts, the recreate prefill, the configuration form's texts and their
// checked reading, the limit and restart-policy dialogs' values, and the
// schedules' cron text and row lines.

#include <QDate>
#include <QTime>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/container_records.h"
#include "app/core/insight_records.h"
#include "app/core/server_records.h"

namespace vl::app {

// ---- Overview

struct ContainerDetailRow {
  std::string label;
  std::string value;
  std::string tooltip = {};  // more than the value says, when there is more
  friend bool operator==(const ContainerDetailRow&, const ContainerDetailRow&) = default;
};

// "3d 4h", "2h 5m", "0m"; "—" without a creation time.
std::string containerUptime(std::optional<Instant> created, Instant now);
// Local "2026-03-05 14:07:09.000", with three more digits when the
// microseconds are not zero.
std::string containerDateTime(Instant t);
// "A=b=c" → ("A", "b=c"); "FLAG" → ("FLAG", "").
std::pair<std::string, std::string> containerEnvSplit(std::string_view entry);
ContainerDetailRow containerPortRow(const ContainerPort& p);
ContainerDetailRow containerNetworkRow(const ContainerNetworkInfo& n);
ContainerDetailRow containerMountRow(const ContainerMountInfo& m);
// The inspection's limits as the Overview writes them.
std::string containerCpuLimitText(int64_t nanoCpus);
std::string containerMemoryText(int64_t bytes, const char* whenZero);
// The detail column's rows under "Restart policy", "Resource limits" and "Health".
std::vector<ContainerDetailRow> containerRestartRows(const ContainerDetail& d);
std::vector<ContainerDetailRow> containerLimitRows(const ContainerDetail& d);
std::vector<ContainerDetailRow> containerHealthRows(const ContainerDetail& d);
std::vector<ContainerDetailRow> containerHealthLogRows(const ContainerDetail& d);
std::vector<ContainerDetailRow> containerConfigurationRows(const ContainerDetail& d);

// ---- Recreate

// The recreate sheet's start: the summary's image and every port whose
// container port is not 0 (once each), a volume per named mount, the
// inspection's environment, restart policy and limits; no command.
ContainerConfig containerRecreatePrefill(const ContainerInfo& c, const ContainerDetail& d,
                                         const std::string& name);
// What the form cannot carry over, one line each (bind mounts, the command).
std::vector<std::string> containerRecreateLeftOut(const ContainerInfo& c, const ContainerDetail& d);

// ---- Configuration form

struct PortRowTexts {
  std::string containerPort, hostPort, protocol = "tcp";
};
struct VolumeRowTexts {
  std::string name, target;
  bool readOnly = false;
};
// What the form's fields hold.
struct ContainerFormTexts {
  std::string image, name, command;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<PortRowTexts> ports;
  std::vector<VolumeRowTexts> volumes;
  std::string restartPolicy = "no";
  std::string maxRetry, cpu, memoryLimit, memoryReservation, pids;
};

// The fields that refuse what they hold.
enum class ConfigField {
  image,
  name,
  containerPort,
  hostPort,
  maxRetry,
  cpu,
  memoryLimit,
  memoryReservation,
  pids
};
struct ConfigFieldError {
  ConfigField field;
  int row = -1;  // port rows; -1 elsewhere
  std::string message;
  friend bool operator==(const ConfigFieldError&, const ConfigFieldError&) = default;
};

ContainerFormTexts containerFormTexts(const ContainerConfig& c);
// The configuration, or every refusal; nothing is sent on a refusal.
std::expected<ContainerConfig, std::vector<ConfigFieldError>> containerConfigFrom(
    const ContainerFormTexts& t);

// The restart policies, as (value, label), in order.
const std::vector<std::pair<std::string, std::string>>& containerRestartPolicies();
// `name` when it is one of them, else "no".
std::string containerKnownPolicy(std::string_view name);

// ---- Resource-limit and restart-policy dialogs

struct LimitTexts {
  std::string cpu, memoryLimit, memoryReservation, pids;
};
LimitTexts containerLimitTexts(const ResourceLimits& l);
// Blank means no limit (0); anything else must be a number of 0 or more.
std::expected<ResourceLimits, std::vector<ConfigFieldError>> containerLimitsFrom(
    const LimitTexts& t);
// The retry count to send: 0 unless "on-failure"; refuses a bad count.
std::expected<int64_t, std::string> containerRetryFrom(std::string_view policy,
                                                       std::string_view text);

// ---- Schedules

// Day indexes 0 (Monday) to 6 (Sunday), local; the cron of `hour`:`minute`
// local at `offsetSeconds` east of UTC.
std::string scheduleCronAtOffset(const std::set<int>& days, int hour, int minute,
                                 int offsetSeconds);
// The same with the system zone's offset for `today` at `time`.
std::string scheduleCron(const std::set<int>& days, QTime time, QDate today);
// "Recurring (0 20 * * 1, UTC)" or "Once at 2026-05-01 20:00:00.000".
std::string scheduleDescription(const Schedule& s);
// "Never run • next: …" or "Last run: … (ok) • next: …".
std::string scheduleRunLine(const Schedule& s);
// Local date and time as the schedules list writes them.
std::string scheduleTimeText(Instant t);

}  // namespace vl::app
