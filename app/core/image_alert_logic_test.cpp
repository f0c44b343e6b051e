// The images and alerts screens' rules: filters, titles, the server chips'
// names, removal and pull texts; the rule form's texts and what it saves,
// alert titles and durations.

#include <gtest/gtest.h>

#include "app/core/alert_view_logic.h"
#include "app/core/image_view_logic.h"

namespace vl::app {
namespace {

// Builds an image with only the fields the rules look at. The server's name is made from its id,
// so "b" gives "name-b", and tests can tell a name learnt from an image from one in a server list.
ImageSummary image(std::string id, std::vector<std::string> tags, bool dangling = false,
                   int64_t containers = 0, std::string server = "s1") {
  ImageSummary i;
  i.id = std::move(id);
  i.repoTags = std::move(tags);
  i.dangling = dangling;
  i.containersCount = containers;
  // Copied, not moved, because the next line still reads server.
  i.serverId = server;
  i.serverName = "name-" + server;
  return i;
}

TEST(ImageViewLogic, TitlesStatusesAndTexts) {
  auto untagged = image("sha256:0123456789abcdef", {}, true, 2);
  EXPECT_EQ(imageTitle(untagged), "Untagged image");
  EXPECT_EQ(imageTitle(image("x", {"a:1", "b:2"})), "a:1, b:2");
  // This image is dangling and has two containers as well, so the check shows that dangling is
  // decided before use.
  EXPECT_EQ(imageStatus(untagged), (StatusLabel{"Dangling", StatusTone::warning}));
  EXPECT_EQ(imageStatus(image("x", {"a"})), (StatusLabel{"Unused", StatusTone::neutral}));
  EXPECT_EQ(imageStatus(image("x", {"a"}, false, 1)), (StatusLabel{"In use", StatusTone::healthy}));
  EXPECT_EQ(containerCountText(1), "1 container");
  EXPECT_EQ(containerCountText(0), "0 containers");
  // The question names an untagged image by its short id, twelve characters without the "sha256:"
  // prefix. The warning appears because two containers use it; the tagged image below has none and
  // gets the first sentence alone.
  EXPECT_EQ(removeImageText(untagged),
            "This permanently deletes 0123456789ab from name-s1.\n\nIt is currently used by 2 "
            "container(s) — removal will fail unless forced.");
  EXPECT_EQ(removeImageText(image("x", {"a:1", "b"})),
            "This permanently deletes a:1, b from name-s1.");
  // Running needs a reference that names the image exactly, so an untagged one gives its full id,
  // prefix included, not the short form shown to the user. With several tags the first is taken.
  EXPECT_EQ(runImageReference(untagged), "sha256:0123456789abcdef");
  EXPECT_EQ(runImageReference(image("x", {"a:1", "b"})), "a:1");
  // Both fields are trimmed before they are joined, and a tag of blanks adds no colon.
  EXPECT_EQ(pullReference(" nginx ", " latest "), "nginx:latest");
  EXPECT_EQ(pullReference("nginx", "  "), "nginx");
  EXPECT_EQ(pullReference("nginx:1.2", "latest"), "nginx:1.2:latest");  // as typed
  // Only the first "=" separates, so a value may contain more of them. An entry without one is all
  // name and has an empty value.
  EXPECT_EQ(splitEnvEntry("A=b=c"), (std::pair<std::string, std::string>{"A", "b=c"}));
  EXPECT_EQ(splitEnvEntry("NOVALUE"), (std::pair<std::string, std::string>{"NOVALUE", ""}));
  // Only the length is compared, which leaves the test independent of the machine's time zone: 19
  // characters are ten for the date, one between and eight for the time, with no fraction.
  EXPECT_EQ(formatLocalSeconds(Instant::fromMicros(1'772'352'309'120'000).toUtc()).size(), 19u);
  // Filled by position: id, package, severity, title, fixed version. All five are strings, so
  // reordering the struct's fields would still compile and only mix up the texts.
  Vulnerability v{"CVE-1", "ssl", "HIGH", "bad", "1.2"};
  EXPECT_EQ(findingTitle(v), "CVE-1 — ssl");
  EXPECT_EQ(findingSubtitle(v), "bad — fixed in 1.2");
  // An empty part takes its dash with it, whichever side is missing.
  v.title.clear();
  EXPECT_EQ(findingSubtitle(v), "fixed in 1.2");
  v.fixedVersion.clear();
  v.title = "only";
  EXPECT_EQ(findingSubtitle(v), "only");
  EXPECT_EQ(severityColor("CRITICAL"), kFailedColor);
  // A severity outside the known words gets the neutral colour instead of failing.
  EXPECT_EQ(severityColor("weird"), kNeutralColor);
}

TEST(ImageViewLogic, Filters) {
  // The filter answers positions in this vector, so the order here fixes the expected numbers. The
  // ids and tags mix upper and lower case on purpose.
  std::vector<ImageSummary> images = {
      image("sha256:AAA111", {"nginx:1"}), image("sha256:bbb222", {}, true),
      image("sha256:ccc333", {"Redis:7"}, true), image("sha256:ddd444", {"busybox"})};
  // A search ignores case and surrounding blanks and looks in both tags and ids. It must hold
  // together with the dangling switch: "nginx" finds image 0, but not when only dangling images
  // are wanted.
  struct Case {
    const char* search;
    bool dangling;
    std::vector<size_t> want;
  } cases[] = {
      {"", false, {0, 1, 2, 3}}, {"   ", false, {0, 1, 2, 3}}, {"NGINX", false, {0}},
      {"aaa", false, {0}},       {"redis", false, {2}},        {"", true, {1, 2}},
      {"bbb", true, {1}},        {"nginx", true, {}},          {" sha256:d ", false, {3}},
  };
  for (auto& c : cases)
    EXPECT_EQ(ImageFilter(c.search, c.dangling).apply(images), c.want) << c.search;
  // A search of blanks alone does not count as a filter, in line with the row above where it keeps
  // all four images.
  EXPECT_FALSE(hasActiveImageFilters(false, false, "   "));
  EXPECT_TRUE(hasActiveImageFilters(false, false, " x"));
  EXPECT_TRUE(hasActiveImageFilters(true, false, ""));
  EXPECT_TRUE(hasActiveImageFilters(false, true, ""));
}

TEST(ImageViewLogic, RegistryOfAReference) {
  // The addresses come in different shapes: with a scheme and path, with a port, and without a
  // scheme but with capitals. Matching has to reduce each to its host, and the index host has to
  // answer for docker.io.
  std::vector<Registry> regs = {{"hub", "Hub", "https://index.docker.io/v1/", ""},
                                {"local", "Local", "http://127.0.0.1:5000", "u"},
                                {"corp", "Corp", "Registry.Corp.example/v2/", ""}};
  // The first part of a reference is a host if it has a dot or a port or is "localhost"; "team"
  // and "library" are not, so those go to docker.io. The port belongs to the host: 5000 finds
  // "local" while 5001 finds nothing.
  struct Case {
    const char* ref;
    const char* host;
    std::optional<std::string> id;
  } cases[] = {
      {"nginx", "docker.io", "hub"},
      {"library/nginx:1", "docker.io", "hub"},
      {"docker.io/library/nginx", "docker.io", "hub"},
      {"127.0.0.1:5000/team/app:2", "127.0.0.1:5000", "local"},
      {"127.0.0.1:5001/team/app:2", "127.0.0.1:5001", std::nullopt},
      {"registry.corp.EXAMPLE/app@sha256:ab", "registry.corp.example", "corp"},
      {"localhost/app", "localhost", std::nullopt},
      {"team/app", "docker.io", "hub"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(referenceRegistryHost(c.ref), c.host) << c.ref;
    EXPECT_EQ(registryForReference(regs, c.ref), c.id) << c.ref;
  }
  // The host of "nginx" is known even here, but with no registry to match it the answer is none.
  EXPECT_EQ(registryForReference({}, "nginx"), std::nullopt);
}

TEST(ImageViewLogic, ServerNamesKeepOrderAndLearn) {
  ServerNames names =
      mergeImageServers({}, {image("1", {}, false, 0, "b"), image("2", {}, false, 0, "x")});
  ASSERT_EQ(names.size(), 2u);
  // Server a is known only from the list and b from both sources under different names, while x is
  // known only from an image. That covers the three cases of the merge.
  Server a, b;
  a.id = "a";
  a.name = "alpha";
  b.id = "b";
  b.name = "beta-old";
  names = mergeServerList(names, {a, b});
  // The list's order first, the images' names win, unknown ids follow.
  ServerNames want = {{"a", "alpha"}, {"b", "name-b"}, {"x", "name-x"}};
  EXPECT_EQ(names, want);
  // A later image with a new name for a known server renames the entry where it stands, so the
  // order and the count of three remain.
  auto again = image("3", {}, false, 0, "a");
  again.serverName = "alpha-renamed";
  names = mergeImageServers(names, {again});
  EXPECT_EQ(names.front(), (std::pair<std::string, std::string>{"a", "alpha-renamed"}));
  EXPECT_EQ(names.size(), 3u);
}

TEST(AlertViewLogic, ThresholdTexts) {
  // CPU limits are stored in percent of one core and shown in cores, so 90 reads "0.9" and 1234.5
  // reads "12.345". Memory and process limits are shown as stored. No text carries trailing zeros.
  struct Case {
    const char* metric;
    double stored;
    const char* text;
  } cases[] = {{"cpu", 90, "0.9"},        {"cpu", 200, "2"},    {"cpu", 125, "1.25"},
               {"cpu", 99.9, "0.999"},    {"cpu", 0, "0"},      {"cpu", 12.5, "0.125"},
               {"cpu", 1234.5, "12.345"}, {"memory", 90, "90"}, {"memory", 99.95, "99.95"},
               {"pids", 500, "500"}};
  for (auto& c : cases) {
    EXPECT_EQ(thresholdText(c.metric, c.stored), c.text) << c.stored;
    // What the field shows saves back exactly.
    EXPECT_EQ(parseThreshold(c.metric, c.text), c.stored) << c.text;
  }
  EXPECT_EQ(parseThreshold("cpu", "0.9"), 90.0);
  // Exponents are accepted: 1e1 is ten cores, stored as 1000.
  EXPECT_EQ(parseThreshold("cpu", "1e1"), 1000.0);
  EXPECT_EQ(parseThreshold("cpu", "abc"), std::nullopt);
  // Infinity is refused because a threshold has to be a finite number.
  EXPECT_EQ(parseThreshold("memory", "inf"), std::nullopt);
  // The text is not converted in general, for then "2" would become "200". Here "0.9" turns into
  // "90", and a different typed number stays as it is.
  EXPECT_EQ(thresholdAfterMetricChange(" 0.9 ", "cpu", "memory"), "90");
  EXPECT_EQ(thresholdAfterMetricChange("2", "cpu", "memory"), "2");
}

TEST(AlertViewLogic, RuleFormChecksAndSaves) {
  AlertRuleForm f;
  f.name = " High CPU ";
  // buildRule answers either the finished rule or the text of the first problem. With only a name
  // given, the form's own defaults have to be enough to save.
  auto built = buildRule(f, std::nullopt, {});
  ASSERT_TRUE(std::holds_alternative<ContainerAlertRule>(built));
  auto r = std::get<ContainerAlertRule>(built);
  EXPECT_EQ(r.name, "High CPU");
  EXPECT_EQ(r.threshold, 90);
  // The form holds minutes and the rule seconds, so the default of 5 is saved as 300.
  EXPECT_EQ(r.durationSeconds, 300);
  EXPECT_EQ(r.severity, "warning");
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.serverId || r.containerName);

  // The first row is wrong in all three fields and expects the name's message, which fixes the
  // order of the checks. The others stand on the limits: 100 and 100.5 for memory, 180 and 181
  // minutes, and a fraction or an empty text where a whole number is needed.
  struct Case {
    const char* name;
    const char* metric;
    const char* threshold;
    const char* duration;
    const char* error;  // "" = saves
  } cases[] = {
      {"", "cpu", "abc", "x", "Give the rule a name."},
      {"n", "cpu", "abc", "5", "Threshold must be a non-negative number."},
      {"n", "cpu", "-1", "5", "Threshold must be a non-negative number."},
      {"n", "memory", "100", "5", ""},
      {"n", "memory", "100.5", "5", "Memory is a percentage of the limit (0–100)."},
      {"n", "pids", "100000", "0", ""},
      {"n", "cpu", "1", "180", ""},
      {"n", "cpu", "1", "181", "Duration must be 0–180 minutes."},
      {"n", "cpu", "1", "-1", "Duration must be 0–180 minutes."},
      {"n", "cpu", "1", "", "Duration must be 0–180 minutes."},
      {"n", "cpu", "1", "2.5", "Duration must be 0–180 minutes."},
  };
  for (auto& c : cases) {
    AlertRuleForm g;
    g.name = c.name;
    g.metric = c.metric;
    g.threshold = c.threshold;
    g.duration = c.duration;
    auto out = buildRule(g, std::nullopt, {});
    std::string got = std::holds_alternative<std::string>(out) ? std::get<std::string>(out) : "";
    EXPECT_EQ(got, c.error) << c.threshold << " " << c.duration;
  }
  AlertRuleForm spaces;
  spaces.name = "n";
  spaces.containerName = "   ";
  // A name of blanks becomes none, which means all containers. Kept as blanks it would be a
  // container name to match.
  EXPECT_FALSE(std::get<ContainerAlertRule>(buildRule(spaces, std::nullopt, {})).containerName);
}

TEST(AlertViewLogic, EditingKeepsWhatWasNotTouched) {
  ContainerAlertRule stored;
  stored.id = "r1";
  stored.name = "Hot";
  stored.metric = "cpu";
  stored.threshold = 99.9;
  // 90 seconds have no whole number of minutes, so the form can only show "1". This value shows
  // whether saving goes back to the stored seconds.
  stored.durationSeconds = 90;
  stored.severity = "critical";
  stored.enabled = false;
  stored.serverId = "gone";
  stored.containerName = "web";
  ServerNames names = {{"s1", "one"}};
  AlertRuleForm f = initialRuleForm(stored, names);
  EXPECT_EQ(f.threshold, "0.999");
  EXPECT_EQ(f.duration, "1");
  EXPECT_FALSE(f.serverId);  // a server no longer listed: all servers
  EXPECT_EQ(f.containerName, "web");
  f.name = "Hotter";
  // Only the name was changed. The duration text is still the one the form started with, so the
  // stored 90 seconds are kept; reading "1" afresh would give 60.
  auto r = std::get<ContainerAlertRule>(buildRule(f, stored, names));
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.name, "Hotter");
  EXPECT_EQ(r.threshold, 99.9);
  EXPECT_EQ(r.durationSeconds, 90);
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(r.serverId);
  // Touched fields save what was typed.
  f.duration = "2";
  f.threshold = "1.5";
  // Now both texts differ from the initial ones and are converted: 2 * 60 = 120 seconds and 1.5 *
  // 100 = 150 percent.
  r = std::get<ContainerAlertRule>(buildRule(f, stored, names));
  EXPECT_EQ(r.durationSeconds, 120);
  EXPECT_EQ(r.threshold, 150);
  // Another metric with the same text is a new threshold.
  f.threshold = "0.999";
  // "0.999" is again the initial text, but it stood for 99.9 under cpu. Keeping the stored number
  // is therefore right only while the metric is unchanged too.
  f.metric = "pids";
  r = std::get<ContainerAlertRule>(buildRule(f, stored, names));
  EXPECT_DOUBLE_EQ(r.threshold, 0.999);
}

TEST(AlertViewLogic, CardsTitlesAndDurations) {
  ContainerAlert a;
  a.kind = "anomaly";
  // A leak has a title of its own and needs no metric, which is still unset here.
  a.anomalyKind = "leak";
  EXPECT_EQ(alertTitle(a), "Possible memory leak");
  a.anomalyKind = "spike";
  a.metric = "pids";
  EXPECT_EQ(alertTitle(a), "Abnormal processes usage");
  // "pids" is worded as "processes", while a metric without its own wording is shown as it is.
  a.metric = "disk";
  EXPECT_EQ(alertTitle(a), "Abnormal disk usage");
  // anomalyKind is still set, but the kind decides first. A threshold alert is titled by its rule,
  // and one without a rule name is taken as belonging to a deleted rule.
  a.kind = "threshold";
  EXPECT_EQ(alertTitle(a), "Deleted rule");
  a.ruleName = "High CPU";
  EXPECT_EQ(alertTitle(a), "High CPU");
  a.serverId = "s9";
  EXPECT_EQ(alertServerLabel(a, {{"s9", "nine"}}), "nine");
  // With no name from either the alert or the list, the id is shown so that the label is never
  // blank.
  EXPECT_EQ(alertServerLabel(a, {}), "s9");
  a.serverName = "named";
  EXPECT_EQ(alertServerLabel(a, {}), "named");
  using std::chrono::seconds;
  // Durations are cut, not rounded: 3599 seconds stay "59 min", and 3725 lose their last 5
  // seconds. The unit changes exactly at 60 and 3600.
  struct Case {
    int64_t s;
    const char* text;
  } cases[] = {{45, "45s"},      {59, "59s"},     {60, "1 min"},  {600, "10 min"},
               {3599, "59 min"}, {3600, "1h 0m"}, {3725, "1h 2m"}};
  for (auto& c : cases) EXPECT_EQ(alertDurationText(seconds(c.s)), c.text);
  ContainerAlertRule rule;
  EXPECT_EQ(ruleScopeText(rule, {}), "All servers · all containers");
  rule.serverId = "s1";
  rule.containerName = "web";
  // The rule has a server id that the list does not know. That must not read like a rule without a
  // server, which covers all of them.
  EXPECT_EQ(ruleScopeText(rule, {}), "Removed server · web");
  EXPECT_EQ(ruleScopeText(rule, {{"s1", "one"}}), "one · web");
}

}  // namespace
}  // namespace vl::app
