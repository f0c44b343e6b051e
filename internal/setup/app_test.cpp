/*
 * Runs the app installation against a temporary machine from the fixture and then looks at what is
 * on disk. Each test builds its own Machine, takes an engine from it and calls installAppLinux
 * with the machine's plan, changing the payload, the destination or the engine's rename hook to
 * steer the outcome. A payload change followed by writeManifest acts as a new release, while a
 * change without it acts as a damaged file. The last tests cover the text of the generated files
 * and the start of an app that is not there.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "internal/setup/host_fixture.h"

namespace vl::setup {
namespace {

using testing::Machine;

// Looks beside the app for names with the backup prefix. The prefix is spelled out, so this works
// only for plans whose app folder is named vantorel-wick.
std::vector<std::string> backups(const Machine& m) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dirName(m.plan.AppPath))) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("vantorel-wick.previous-")) out.push_back(entry.path().string());
  }
  return out;
}

TEST(AppInstall, FirstInstallThenUpgradeKeepsOneBackup) {
  Machine m;
  const Context ctx = Context::Background();
  auto e = m.engine();
  auto first = installAppLinux(*e, ctx, m.plan);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, "Installed");
  EXPECT_EQ(first->version, "1.2.3");
  // A first install has nothing to move aside, so no backup may appear.
  EXPECT_TRUE(backups(m).empty());
  EXPECT_EQ(testing::slurp(m.plan.AppPath + "/.vtlw-app"), "Vantorelwick app\n");
  EXPECT_EQ(testing::slurp(m.plan.AppPath + "/share/readme.txt"), "app data\n");
  EXPECT_EQ(testing::modeOf(m.plan.AppPath + "/Vantorelwick"), 0755u);
  EXPECT_EQ(testing::slurp(m.home + "/.config/vantorel-wick/client.ini"),
            "[Connection]\nQuorlaneURL=http://localhost:8080\n");
  EXPECT_EQ(testing::modeOf(m.home + "/.local/share/applications/vantorel-wick.desktop"), 0644u);

  // A file in the payload's app folder that the manifest does not list stays behind.
  testing::spit(m.payload + "/app/unlisted", "x");
  m.addPayload("app/share/readme.txt", "new app data\n", 0644);
  // The digests must be written again after the payload changes, or the copy would stop at the
  // checksum.
  m.writeManifest();
  auto upgrade = installAppLinux(*e, ctx, m.plan);
  ASSERT_TRUE(upgrade) << upgrade.error().Message();
  EXPECT_EQ(testing::slurp(m.plan.AppPath + "/share/readme.txt"), "new app data\n");
  EXPECT_FALSE(std::filesystem::exists(m.plan.AppPath + "/unlisted"));
  auto kept = backups(m);
  ASSERT_EQ(kept.size(), 1u);
  // The backup is the old folder moved whole: it still has the earlier text and its own marker.
  EXPECT_EQ(testing::slurp(kept[0] + "/share/readme.txt"), "app data\n");
  EXPECT_EQ(testing::slurp(kept[0] + "/.vtlw-app"), "Vantorelwick app\n");
  // No staging folder is left beside the app.
  for (const auto& entry : std::filesystem::directory_iterator(dirName(m.plan.AppPath))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vtlw-app-"));
  }
}

// Only the second rename fails. Call 1 moves the old app to its backup, call 2 is the swap, and
// call 3 puts the backup back through the same hook.
TEST(AppInstall, FailedSwapPutsTheOldAppBack) {
  Machine m;
  const Context ctx = Context::Background();
  auto e = m.engine();
  ASSERT_TRUE(installAppLinux(*e, ctx, m.plan));
  int calls = 0;
  e->host.rename = [&calls](const char* from, const char* to) {
    // The old app moves away; the new one cannot take its place.
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  m.addPayload("app/share/readme.txt", "new\n", 0644);
  m.writeManifest();
  auto r = installAppLinux(*e, ctx, m.plan);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid cross-device link"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(testing::slurp(m.plan.AppPath + "/share/readme.txt"), "app data\n");
  // The rollback moves the backup itself, so none is left once the old app is back.
  EXPECT_TRUE(backups(m).empty());
}

TEST(AppInstall, RefusesForeignFoldersAndTamperedFiles) {
  Machine m;
  const Context ctx = Context::Background();
  std::filesystem::create_directories(m.plan.AppPath);
  // The marker lacks its final newline, which is enough for the folder to count as foreign: the
  // text must match exactly.
  testing::spit(m.plan.AppPath + "/.vtlw-app", "Vantorelwick app");
  auto e = m.engine();
  auto foreign = installAppLinux(*e, ctx, m.plan);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            "app destination is not owned by Vantorelwick; choose another folder");
  EXPECT_EQ(testing::slurp(m.plan.AppPath + "/.vtlw-app"), "Vantorelwick app");

  // Changed after the preflight, before the copy: caught, the app untouched.
  std::filesystem::remove_all(m.plan.AppPath);
  // The manifest is deliberately not rewritten, so it still holds the digest of the earlier text.
  testing::spit(m.payload + "/app/share/readme.txt", "tampered\n");
  auto tampered = installAppLinux(*e, ctx, m.plan);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Message(), "payload checksum failed: app/share/readme.txt");
  EXPECT_FALSE(std::filesystem::exists(m.plan.AppPath));
}

TEST(AppInstall, DesktopEntryQuotingAndConfigurationFolder) {
  EXPECT_EQ(desktopEntry("/home/a \"b\"/50%/x\\y/Vantorelwick"),
            "[Desktop Entry]\nType=Application\nName=Vantorelwick\n"
            "Exec=\"/home/a \\\"b\\\"/50%%/x\\\\y/Vantorelwick\"\n"
            "Terminal=false\nCategories=Development;System;\n");
  // The C++ literals are escaped once more: the input holds one backslash and the expected line
  // two.
  EXPECT_EQ(clientIni("http://h\\x"), "[Connection]\nQuorlaneURL=http://h\\\\x\n");

  Machine m;
  // Must be set before the installation, which reads the variable when it writes client.ini.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", m.dir / "xdg");
  // A space and quotes in the real path show that the quoting also reaches the installed menu
  // entry.
  m.plan.AppPath = m.home + "/odd \"dir\"/vantorel-wick";
  auto e = m.engine();
  ASSERT_TRUE(installAppLinux(*e, Context::Background(), m.plan));
  EXPECT_TRUE(std::filesystem::exists(m.dir / "xdg/vantorel-wick/client.ini"));
  EXPECT_FALSE(std::filesystem::exists(m.home + "/.config/vantorel-wick"));
  EXPECT_NE(testing::slurp(m.home + "/.local/share/applications/vantorel-wick.desktop")
                .find("Exec=\"" + m.home + "/odd \\\"dir\\\"/vantorel-wick/Vantorelwick\"\n"),
            std::string::npos);
}

// Nothing has been installed, so the plan passes its checks and the start itself fails.
TEST(AppOpen, MissingAppIsAStartError) {
  Machine m;
  auto e = m.engine();
  auto s = Open(*e, Context::Background(), m.plan);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("no such file or directory"), std::string::npos)
      << s.error().Message();
}

}  // namespace
}  // namespace vl::setup
