// The container detail screen's rules: Overview texts, the recreate prefill,
// the configuration form's reading and refusals, the limit dialog's values,
// and the schedules' cron text at several UTC offsets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/core/container_config_logic.h"

namespace vl::app {
namespace {

// Instant::fromMicros counts in microseconds, so 61 * kMinute stands for one hour and one minute.
constexpr int64_t kMinute = 60'000'000;

// Sets the system zone for one test and puts the test run's zone back.
class ZoneScope {
 public:
  // The old value is copied into a string before set runs, because the text getenv points to may
  // change or go away at the next setenv.
  explicit ZoneScope(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    set(zone);
  }
  // A TZ that was absent before is removed again rather than set to an empty string, since the C
  // library treats the two differently. The last tzset is what makes the unset branch take effect;
  // set already calls it for the other branch.
  ~ZoneScope() {
    if (saved_)
      set(saved_->c_str());
    else
      unsetenv("TZ");
    tzset();
  }
  void set(const char* zone) {
    // The 1 lets setenv replace a value that is already there. Without the tzset after it, local
    // time conversions could go on using the previous zone.
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Empty when TZ was absent at construction, which the destructor must tell apart from a TZ that
  // was set but blank.
  std::optional<std::string> saved_;
};

TEST(ContainerOverviewLogic, UptimeEnvPortsAndMounts) {
  // A fixed time keeps the expected texts independent of the clock of the test run.
  const Instant now = Instant::fromMicros(1'790'000'000'000'000);
  struct Case {
    int64_t agoMicros;
    const char* want;
  };
  // Each creation time is now minus agoMicros. 90 seconds give "1m" because leftover seconds are
  // dropped, and 25 hours carry over into "1d 1h". The negative case puts the creation a minute
  // into the future, as clocks that disagree can do, and must read "0m" instead of a negative
  // time.
  for (const Case& c : std::vector<Case>{{90'000'000, "1m"},
                                         {61 * kMinute, "1h 1m"},
                                         {25 * 60 * kMinute, "1d 1h"},
                                         {5'000'000, "0m"},
                                         {-kMinute, "0m"}})
    EXPECT_EQ(containerUptime(Instant::fromMicros(now.micros() - c.agoMicros), now), c.want)
        << c.agoMicros;
  EXPECT_EQ(containerUptime(std::nullopt, now), "\u2014");

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(containerEnvSplit("PATH=/usr/bin:/bin"), (P{"PATH", "/usr/bin:/bin"}));
  // The split is at the first "=", so a value that contains "=" itself stays whole.
  EXPECT_EQ(containerEnvSplit("A=b=c"), (P{"A", "b=c"}));
  EXPECT_EQ(containerEnvSplit("FLAG"), (P{"FLAG", ""}));

  // The values are host address, container port, host port and protocol. A host port of 0 means
  // the port is exposed but not published, and a blank address on a published port is written as
  // 0.0.0.0.
  EXPECT_EQ(containerPortRow({"", 80, 0, "tcp"}), (ContainerDetailRow{"80/tcp", "not published"}));
  EXPECT_EQ(containerPortRow({"", 8080, 8080, "tcp"}),
            (ContainerDetailRow{"8080/tcp", "0.0.0.0:8080"}));
  // An IPv6 address needs its brackets, or its own colons would run into the one before the port.
  // Container port 53 goes into the label and host port 5353 into the value.
  EXPECT_EQ(containerPortRow({"::", 53, 5353, "udp"}), (ContainerDetailRow{"53/udp", "[::]:5353"}));
  // Without a volume name the host path becomes the label. The last value says whether the mount
  // is writable, so false reads "(ro)".
  EXPECT_EQ(containerMountRow({"", "/srv/data", "/data", false}),
            (ContainerDetailRow{"/srv/data", "/data (ro)"}));
  EXPECT_EQ(containerMountRow({"pgdata", "/var/lib/x", "/var/lib/postgresql", true}),
            (ContainerDetailRow{"pgdata", "/var/lib/postgresql (rw)"}));
  EXPECT_EQ(containerNetworkRow({"bridge", ""}), (ContainerDetailRow{"bridge", "\u2014"}));
}

TEST(ContainerOverviewLogic, DetailColumnRows) {
  ContainerDetail d;
  d.restartPolicyName = "on-failure";
  d.restartPolicyMaxRetryCount = 3;
  d.restartCount = 1;
  // A billion nano CPUs make one core, so 500,000,000 reads "0.50 cores". The memory limit is 256
  // times 1,048,576 bytes. The reservation and the process limit keep their defaults and so test
  // the words for "no limit".
  d.nanoCpus = 500'000'000;
  d.memoryLimitBytes = 268'435'456;
  d.healthFailingStreak = 2;
  d.healthStatus = "unhealthy";
  // An entry holds a time, an exit code and the output. Without a time the label is a dash, and
  // without output the value ends after the exit code.
  d.healthLog = {{std::nullopt, 1, "  refused \n"}, {std::nullopt, 0, ""}};
  d.command = {"sleep", "3600"};
  d.labels.set("app", "web");
  using R = std::vector<ContainerDetailRow>;
  // The "Max retries" row belongs to this on-failure policy; the default detail further down
  // yields no such row.
  EXPECT_EQ(containerRestartRows(d),
            (R{{"Policy", "on-failure"}, {"Max retries", "3"}, {"Restart count", "1"}}));
  EXPECT_EQ(containerLimitRows(d), (R{{"CPU", "0.50 cores"},
                                      {"Memory limit", "256 MB"},
                                      {"Memory reservation", "none"},
                                      {"Process limit", "unlimited"}}));
  EXPECT_EQ(containerHealthRows(d), (R{{"Status", "unhealthy"}, {"Failing streak", "2"}}));
  // The last entry first; the output trimmed.
  EXPECT_EQ(containerHealthLogRows(d),
            (R{{"\u2014", "exit 0"}, {"\u2014", "exit 1 \u2014 refused"}}));
  EXPECT_EQ(containerConfigurationRows(d), (R{{"Image", "\u2014"},
                                              {"Command", "sleep 3600"},
                                              {"Entrypoint", "\u2014"},
                                              {"Working dir", "\u2014"},
                                              {"Label: app", "web"}}));
  // A detail with nothing filled in must still give readable rows: dashes, a sentence for the
  // missing healthcheck, and one "Labels" row in place of the label rows.
  ContainerDetail empty;
  EXPECT_EQ(containerRestartRows(empty), (R{{"Policy", "\u2014"}, {"Restart count", "0"}}));
  EXPECT_EQ(containerHealthRows(empty), (R{{"Status", "no healthcheck configured"}}));
  EXPECT_EQ(containerConfigurationRows(empty).back(), (ContainerDetailRow{"Labels", "none"}));
}

TEST(ContainerRecreateLogic, PrefillKeepsPortsVolumesAndLimits) {
  ContainerInfo c;
  c.image = "busybox:latest";
  // Four entries become two ports. The first two differ only in their host address and collapse
  // into one, 9000 stays with host port 0 and gets "tcp" for its blank protocol, and container
  // port 0 is dropped.
  c.ports = {{"0.0.0.0", 80, 18080, "tcp"},
             {"::", 80, 18080, "tcp"},  // the same port on a second host address
             {"", 9000, 0, ""},         // exposed only
             {"", 0, 0, "tcp"}};
  // The first two have names and become volumes under those names, their host paths unused. The
  // third is a bind mount and turns up among the left-out lines. The flag means writable, so it is
  // inverted on its way to readOnly.
  c.mounts = {{"webdata", "/var/lib/docker/volumes/webdata/_data", "/data", true},
              {"ro-vol", "/x", "/config", false},
              {"", "/srv/site", "/site", true}};
  ContainerDetail d;
  d.env = {"A=b=c"};
  d.command = {"sleep", "3600"};
  d.restartPolicyName = "on-failure";
  d.restartPolicyMaxRetryCount = 3;
  d.nanoCpus = 500'000'000;
  d.memoryLimitBytes = 268'435'456;
  const ContainerConfig cfg = containerRecreatePrefill(c, d, "web");
  EXPECT_EQ(cfg.image, "busybox:latest");
  EXPECT_EQ(cfg.name, "web");
  // The inspection does have a command, "sleep 3600". It must not slip into the configuration, and
  // containerRecreateLeftOut reports it instead.
  EXPECT_TRUE(cfg.command.empty());
  EXPECT_EQ(cfg.env, std::vector<std::string>{"A=b=c"});
  ASSERT_EQ(cfg.ports.size(), 2u);
  EXPECT_EQ(cfg.ports[0].hostPort, 18080);
  EXPECT_EQ(cfg.ports[1].containerPort, 9000);
  EXPECT_EQ(cfg.ports[1].hostPort, 0);
  EXPECT_EQ(cfg.ports[1].protocol, "tcp");
  ASSERT_EQ(cfg.volumes.size(), 2u);
  EXPECT_EQ(cfg.volumes[0].volumeName, "webdata");
  EXPECT_FALSE(cfg.volumes[0].readOnly);
  EXPECT_TRUE(cfg.volumes[1].readOnly);
  EXPECT_EQ(cfg.restartPolicyMaxRetryCount, 3);
  EXPECT_EQ(cfg.memoryLimitBytes, 268'435'456);
  // The order counts here: the bind mount's line comes before the command's.
  const auto left = containerRecreateLeftOut(c, d);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left[0].find("/srv/site"), std::string::npos);
  EXPECT_NE(left[1].find("sleep 3600"), std::string::npos);
  // An empty policy starts the form on "no".
  EXPECT_EQ(containerRecreatePrefill(c, {}, "web").restartPolicyName, "no");
}

// A form that containerConfigFrom accepts, so that a test which spoils one field gets that field's
// refusal and no other. The spaces around the image let the reading test see them trimmed.
ContainerFormTexts valid() {
  ContainerFormTexts t;
  t.image = " busybox:latest ";
  t.name = "web";
  return t;
}

TEST(ContainerFormLogic, ReadsWhatTheFieldsHold) {
  ContainerFormTexts t = valid();
  // The command is split at runs of spaces, which must not leave empty words behind.
  t.command = "  sleep   3600  now   please ";
  // Names are trimmed but values are kept as typed, so " A " and " b=c " give "A= b=c ". A row
  // with a blank name is dropped, and a blank value still gets its "=".
  t.env = {{" A ", " b=c "}, {"", "dropped"}, {"FLAG", ""}};
  // The second row has a host port but no container port and is dropped without a refusal, so
  // three rows give two ports. A blank host port reads as 0.
  t.ports = {{"80", "", "udp"}, {"", "8080", "tcp"}, {" 443 ", " 18443 ", "tcp"}};
  t.volumes = {{"data", "/data", true}, {"nomount", "", false}};
  t.restartPolicy = "on-failure";
  t.cpu = "1.5";
  t.memoryLimit = "512";
  t.pids = "100";
  auto c = containerConfigFrom(t);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->image, "busybox:latest");
  EXPECT_EQ(c->command, (std::vector<std::string>{"sleep", "3600", "now", "please"}));
  EXPECT_EQ(c->env, (std::vector<std::string>{"A= b=c ", "FLAG="}));
  ASSERT_EQ(c->ports.size(), 2u);
  EXPECT_EQ(c->ports[0].containerPort, 80);
  EXPECT_EQ(c->ports[0].hostPort, 0);
  EXPECT_EQ(c->ports[0].protocol, "udp");
  EXPECT_EQ(c->ports[1].hostPort, 18443);
  ASSERT_EQ(c->volumes.size(), 1u);
  EXPECT_TRUE(c->volumes[0].readOnly);
  EXPECT_EQ(c->restartPolicyMaxRetryCount, 0);  // blank: unlimited
  // 1.5 cores times 1,000,000,000 nano CPUs. The memory field is in MB of 1,048,576 bytes, so 512
  // becomes 536,870,912.
  EXPECT_EQ(c->nanoCpus, 1'500'000'000);
  EXPECT_EQ(c->memoryLimitBytes, 536'870'912);
  EXPECT_EQ(c->memoryReservationBytes, 0);
  EXPECT_EQ(c->pidsLimit, 100);
  // A retry count typed under on-failure is dropped with another policy.
  t.maxRetry = "5";
  EXPECT_EQ(containerConfigFrom(t)->restartPolicyMaxRetryCount, 5);
  t.restartPolicy = "always";
  EXPECT_EQ(containerConfigFrom(t)->restartPolicyMaxRetryCount, 0);
  // Blank command: no words.
  EXPECT_TRUE(containerConfigFrom(valid())->command.empty());
}

TEST(ContainerFormLogic, RefusesBadValuesUnderTheirField) {
  // Each case spoils one field of a fresh valid form. The lambdas capture nothing, which is what
  // lets them convert to the plain function pointer.
  struct Case {
    const char* what;
    void (*edit)(ContainerFormTexts&);
    ConfigFieldError want;
  };
  // The bounds differ: a host port may be 0, a container port may not. The "huge MB" text is a
  // valid whole number, but times 1,048,576 it comes to about 1.05e20, beyond the 9.2e18 an
  // int64_t can hold, so it must be refused and not overflow.
  const std::vector<Case> cases{
      {"blank image",
       [](ContainerFormTexts& t) { t.image = "  "; },
       {ConfigField::image, -1, "Required"}},
      {"blank name",
       [](ContainerFormTexts& t) { t.name = ""; },
       {ConfigField::name, -1, "Required"}},
      {"host port 80a",
       [](ContainerFormTexts& t) {
         t.ports = {{"80", "80a", "tcp"}};
       },
       {ConfigField::hostPort, 0, "Must be 0\u201365535"}},
      {"host port 70000",
       [](ContainerFormTexts& t) {
         // The first row is good, so the refusal has to carry index 1 and not just the first port
         // row.
         t.ports = {{"1", "", "tcp"}, {"80", "70000", "tcp"}};
       },
       {ConfigField::hostPort, 1, "Must be 0\u201365535"}},
      {"container port 0",
       [](ContainerFormTexts& t) {
         t.ports = {{"0", "", "tcp"}};
       },
       {ConfigField::containerPort, 0, "Must be 1\u201365535"}},
      {"negative memory",
       [](ContainerFormTexts& t) { t.memoryLimit = "-1"; },
       {ConfigField::memoryLimit, -1, "Must be 0 or more"}},
      {"fractional MB",
       [](ContainerFormTexts& t) { t.memoryReservation = "1.5"; },
       {ConfigField::memoryReservation, -1, "Not a whole number"}},
      {"huge MB",
       [](ContainerFormTexts& t) { t.memoryLimit = "99999999999999"; },
       {ConfigField::memoryLimit, -1, "Too large"}},
      {"cpu typo",
       [](ContainerFormTexts& t) { t.cpu = "1,5"; },
       {ConfigField::cpu, -1, "Not a number"}},
      {"negative cpu",
       [](ContainerFormTexts& t) { t.cpu = "-0.5"; },
       {ConfigField::cpu, -1, "Must be 0 or more"}},
      {"pids text",
       [](ContainerFormTexts& t) { t.pids = "many"; },
       {ConfigField::pids, -1, "Not a whole number"}},
      {"retry text",
       [](ContainerFormTexts& t) {
         // The policy has to change as well, because the retry text is read under "on-failure"
         // alone.
         t.restartPolicy = "on-failure";
         t.maxRetry = "x";
       },
       {ConfigField::maxRetry, -1, "Not a whole number"}},
  };
  for (const Case& c : cases) {
    ContainerFormTexts t = valid();
    c.edit(t);
    auto r = containerConfigFrom(t);
    ASSERT_FALSE(r) << c.what;
    // Comparing the whole vector also catches a second, unwanted refusal.
    EXPECT_EQ(r.error(), std::vector<ConfigFieldError>{c.want}) << c.what;
  }
  // A retry text under another policy is not read at all.
  ContainerFormTexts t = valid();
  t.maxRetry = "x";
  EXPECT_TRUE(containerConfigFrom(t));
}

// Goes from configuration to form texts and back, which is the way of a prefilled form that is
// submitted untouched.
TEST(ContainerFormLogic, PrefillTextsRoundTrip) {
  ContainerConfig c;
  c.image = "busybox:latest";
  c.name = "web";
  c.command = {"sleep", "3600"};
  c.env = {"A=b=c", "FLAG"};
  c.ports = {{80, 0, "udp"}, {443, 18443, ""}};
  c.volumes = {{"data", "/data", true}};
  c.restartPolicyName = "on-failure";
  c.restartPolicyMaxRetryCount = 3;
  c.nanoCpus = 250'000'000;
  c.memoryLimitBytes = 1'610'612'736;
  // Less than one whole MB, so the field shows "0" rather than blank, and the value comes back as
  // 0.
  c.memoryReservationBytes = 1000;  // below 1 MB
  const ContainerFormTexts t = containerFormTexts(c);
  EXPECT_EQ(t.command, "sleep 3600");
  EXPECT_EQ(t.env[0], (std::pair<std::string, std::string>{"A", "b=c"}));
  // Host port 0 is shown as a blank field, and the blank is read back as 0.
  EXPECT_EQ(t.ports[0].hostPort, "");
  EXPECT_EQ(t.ports[1].protocol, "tcp");
  EXPECT_EQ(t.maxRetry, "3");
  EXPECT_EQ(t.cpu, "0.25");
  EXPECT_EQ(t.memoryLimit, "1536");
  EXPECT_EQ(t.memoryReservation, "0");
  EXPECT_EQ(t.pids, "");
  auto back = containerConfigFrom(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->env, (std::vector<std::string>{"A=b=c", "FLAG="}));
  EXPECT_EQ(back->memoryReservationBytes, 0);
  // The round trip changes three things: "FLAG" gains its "=", the blank protocol becomes "tcp",
  // and the reservation below 1 MB becomes 0. The rest has to come back as it was.
  ContainerConfig want = c;
  want.env = {"A=b=c", "FLAG="};
  want.ports[1].protocol = "tcp";
  want.memoryReservationBytes = 0;
  EXPECT_EQ(back->toJson(), want.toJson());
}

TEST(ContainerDialogLogic, LimitsAndRestartPolicy) {
  // The values are nano CPUs, memory limit, memory reservation and process limit. A limit of 0 is
  // shown as a blank field, which containerLimitsFrom reads as 0 again.
  const LimitTexts shown = containerLimitTexts({1'500'000'000, 536'870'912, 0, 0});
  EXPECT_EQ(shown.cpu, "1.50");
  EXPECT_EQ(shown.memoryLimit, "512");
  EXPECT_EQ(shown.memoryReservation, "");
  auto blank = containerLimitsFrom({});
  ASSERT_TRUE(blank);
  EXPECT_EQ(
      blank->nanoCpus + blank->memoryLimitBytes + blank->memoryReservationBytes + blank->pidsLimit,
      0);
  auto l = containerLimitsFrom({"0.5", "256", "", "64"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->nanoCpus, 500'000'000);
  EXPECT_EQ(l->memoryLimitBytes, 268'435'456);
  EXPECT_EQ(l->pidsLimit, 64);
  // A typo refuses instead of lifting the limit.
  auto typo = containerLimitsFrom({"", "25b", "", "-3"});
  ASSERT_FALSE(typo);
  // Both bad fields are reported, in field order, so the reading goes on after the first refusal.
  EXPECT_EQ(typo.error(),
            (std::vector<ConfigFieldError>{{ConfigField::memoryLimit, -1, "Not a whole number"},
                                           {ConfigField::pids, -1, "Must be 0 or more"}}));

  EXPECT_EQ(containerKnownPolicy("unless-stopped"), "unless-stopped");
  EXPECT_EQ(containerKnownPolicy("sometimes"), "no");
  // An expected equals a plain value only when it holds one, so these lines also prove that
  // nothing was refused. The "7" is ignored because the policy is not "on-failure".
  EXPECT_EQ(containerRetryFrom("always", "7"), 0);
  EXPECT_EQ(containerRetryFrom("on-failure", ""), 0);
  EXPECT_EQ(containerRetryFrom("on-failure", " 4 "), 4);
  EXPECT_FALSE(containerRetryFrom("on-failure", "4x"));
}

TEST(ScheduleLogic, CronAtUtcOffsets) {
  const std::set<int> weekdays{0, 1, 2, 3, 4};
  struct Case {
    std::set<int> days;
    int hour, minute, offsetHours;
    const char* want;
  };
  // Day indexes start at Monday, cron days at Sunday, so index 0 is cron day 1 and index 6 is cron
  // day 0. 20:00 at five hours west is 01:00 UTC on the next day, which moves Monday to Friday to
  // 2 to 6 and Sunday to Monday. Monday 07:30 at nine hours east is still Sunday 22:30 UTC. The
  // days come out sorted by cron number, so Saturday and Sunday read "0,6".
  for (const Case& c : std::vector<Case>{
           {weekdays, 20, 0, 2, "0 18 * * 1,2,3,4,5"},
           {weekdays, 20, 0, -5, "0 1 * * 2,3,4,5,6"},
           {{6}, 20, 0, -5, "0 1 * * 1"},
           {{0}, 7, 30, 9, "30 22 * * 0"},
           {{5, 6}, 6, 5, 0, "5 6 * * 0,6"},
           {weekdays, 20, 0, 0, "0 20 * * 1,2,3,4,5"},
       })
    EXPECT_EQ(scheduleCronAtOffset(c.days, c.hour, c.minute, c.offsetHours * 3600), c.want)
        << c.want;
  // Half-hour zones move the minute too.
  EXPECT_EQ(scheduleCronAtOffset(weekdays, 20, 0, 5 * 3600 + 1800), "30 14 * * 1,2,3,4,5");
  // Sunday 23:00 plus three and a half hours is Monday 02:30 UTC, so hour, minute and day all
  // move.
  EXPECT_EQ(scheduleCronAtOffset({6}, 23, 0, -(3 * 3600 + 1800)), "30 2 * * 1");
}

TEST(ScheduleLogic, CronFollowsTheSystemZone) {
  // One scope covers the whole loop: set switches the zone for each case, and the destructor
  // restores it at the end.
  ZoneScope zone("UTC0");
  // POSIX zone strings count the offset westward, so "IST-5:30" lies five and a half hours east of
  // UTC and 20:00 there is 14:30 UTC.
  for (auto [name, want] : std::vector<std::pair<const char*, const char*>>{
           {"UTC0", "0 20 * * 1,2,3,4,5"}, {"IST-5:30", "30 14 * * 1,2,3,4,5"}}) {
    zone.set(name);
    EXPECT_EQ(scheduleCron({0, 1, 2, 3, 4}, QTime(20, 0), QDate(2026, 12, 16)), want) << name;
  }
}

TEST(ScheduleLogic, DescriptionsAndRunLines) {
  // With local time equal to UTC, the printed times match the parsed ones digit for digit.
  ZoneScope zone("UTC0");
  Schedule s;
  s.action = "stop";
  s.scheduleType = "recurring";
  s.cronExpr = "0 20 * * 1,2,3,4,5";
  s.nextRunAt = *Instant::parse("2024-05-01T20:00:00Z");
  EXPECT_EQ(scheduleDescription(s), "Recurring (0 20 * * 1,2,3,4,5, UTC)");
  EXPECT_EQ(scheduleRunLine(s), "Never run \u2022 next: 2024-05-01 20:00:00.000");
  s.lastRunAt = *Instant::parse("2024-04-30T20:00:00.250Z");
  // The status has not been set yet, so the parentheses hold a dash.
  EXPECT_EQ(scheduleRunLine(s),
            "Last run: 2024-04-30 20:00:00.250 (\u2014) \u2022 next: 2024-05-01 20:00:00.000");
  s.lastRunStatus = "success";
  EXPECT_NE(scheduleRunLine(s).find("(success)"), std::string::npos);
  s.scheduleType = "once";
  s.runOnceAt = s.nextRunAt;
  EXPECT_EQ(scheduleDescription(s), "Once at 2024-05-01 20:00:00.000");
  // 120 microseconds do not fit into three digits, so six are written; the times above end in
  // whole milliseconds and keep three.
  EXPECT_EQ(containerDateTime(*Instant::parse("2026-03-05T14:07:09.000120Z")),
            "2026-03-05 14:07:09.000120");
}

}  // namespace
}  // namespace vl::app
