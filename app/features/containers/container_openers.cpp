/*
 * Puts the container detail page on the navigator and passes its result back as a bool; the create
 * sheet is handed straight on.
 */
#include "app/features/containers/container_openers.h"

#include <QPointer>

#include "app/features/containers/container_detail_screen.h"
#include "app/features/containers/container_sheets.h"

namespace vl::app {

void openContainerDetail(Navigator* nav, ApiClient* api, const AppEnv& env,
                         const std::string& serverId, const std::string& serverName,
                         const ContainerInfo& container, bool isAdmin, int initialTab,
                         std::function<void(bool)> onClosed) {
  if (!nav) return;
  auto* page =
      new ContainerDetailScreen(api, serverId, serverName, container, isAdmin, initialTab, env);
  nav->push(page, [onClosed = std::move(onClosed)](std::optional<QVariant> result) {
    // A page closed without a result counts as false, the same as a result that converts to false.
    if (onClosed) onClosed(result && result->toBool());
  });
  // The navigator keeps the callback, so it holds a QPointer, which turns null once the page is
  // destroyed; the answer is then true.
  QPointer<ContainerDetailScreen> guard(page);
  nav->setWillPop(page, [guard] { return !guard || guard->willPop(); });
}

void showCreateContainerDialog(QWidget* context, ApiClient* api, const AppEnv&,
                               CreateContainerRequest request,
                               std::function<void(std::optional<std::string>)> done) {
  openCreateContainerSheet(context, api, std::move(request), std::move(done));
}

}  // namespace vl::app
