// The shell's openers between areas: every one is filled in, and the page
// openers push the other area's page and hand its result back to the caller.

#include <gtest/gtest.h>

#include "app/features/backups/backups_screen.h"
#include "app/features/containers/container_detail_screen.h"
#include "app/features/deployments/deployment_status_screen.h"
#include "app/features/shell/app_navigation.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace testing;

TEST(AppNavigation, FillsEveryOpener) {
  Navigation n = appNavigation();
  // Each check asks only whether the member holds a function; none is called. An opener added to
  // Navigation needs its own line here.
  EXPECT_TRUE(n.openDeployment);
  EXPECT_TRUE(n.openBackups);
  EXPECT_TRUE(n.deployComposeFile);
  EXPECT_TRUE(n.deployFromRepository);
  EXPECT_TRUE(n.deployFromCatalog);
  EXPECT_TRUE(n.openContainer);
  EXPECT_TRUE(n.createContainer);
}

// Member order matters: api needs the server's address, and env is made from tickers and clock.
// nav is declared last and so destroyed first, while the api its pages were given still exists.
struct NavFixture {
  NavFixture() {
    serveRoutes(server, routes);
    // The first page counts as depth 1, which the last test compares against.
    nav.setFirstPage(new QWidget);
    nav.resize(1000, 700);
    nav.show();
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  AppEnv env = manualEnv(tickers, clock);
  Navigator nav;
};

TEST(AppNavigation, PageOpenersPushTheOtherAreasPageAndReturnItsResult) {
  NavFixture f;
  std::optional<QVariant> deploymentResult;
  navigation().openDeployment(&f.nav, &f.api, {"d1", {"web"}, "cf1"}, true, f.env,
                              [&](std::optional<QVariant> r) { deploymentResult = r; });
  auto* status = dynamic_cast<DeploymentStatusScreen*>(f.nav.top());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->deploymentId(), "d1");
  EXPECT_EQ(status->composeFileId(), std::optional<std::string>("cf1"));
  // The result is checked right after pop(), with no event loop in between, so the callback has to
  // run inside the call.
  f.nav.pop(QVariant(true));
  ASSERT_TRUE(deploymentResult);
  EXPECT_TRUE(deploymentResult->toBool());

  // The empty callback covers a caller that does not want the result.
  navigation().openBackups(&f.nav, &f.api, "d2", f.env, {});
  auto* backups = dynamic_cast<BackupsScreen*>(f.nav.top());
  ASSERT_TRUE(backups);
  EXPECT_EQ(backups->deploymentId(), "d2");
  f.nav.pop();

  std::optional<bool> changed;
  ContainerInfo c;
  c.containerId = "c1";
  c.name = "web";
  c.state = "running";
  navigation().openContainer(&f.nav, &f.api, f.env, "s1", "alpha", c, true, 0,
                             [&](bool ch) { changed = ch; });
  ASSERT_TRUE(dynamic_cast<ContainerDetailScreen*>(f.nav.top()));
  f.nav.pop(QVariant(true));
  // The page closes with a QVariant, but this opener reports a plain bool to its caller.
  EXPECT_EQ(changed, std::optional<bool>(true));
  // Only the fixture's first page is left, so every page pushed above was popped.
  EXPECT_EQ(f.nav.depth(), 1);
  drain();
}

}  // namespace
}  // namespace vl::app
