#include "app/features/containers/container_openers.h"

#include "app/widgets/scaffold.h"

namespace vl::app {

// Until the detail screen and the create sheet come, both say so.
void openContainerDetail(Navigator* nav, ApiClient*, const AppEnv&, const std::string&,
                         const std::string&, const ContainerInfo& container, bool, int,
                         std::function<void(bool)> onClosed) {
  if (!nav) return;
  auto* page = unavailableModulePage(QString::fromStdString(container.name));
  page->addBackButton([nav] { nav->maybePop(); });
  nav->push(page, [onClosed = std::move(onClosed)](std::optional<QVariant>) {
    if (onClosed) onClosed(false);
  });
}

void showCreateContainerDialog(QWidget* context, ApiClient*, const AppEnv&, CreateContainerRequest,
                               std::function<void(std::optional<std::string>)> done) {
  showSnackBar(context, "Creating containers is not available yet");
  if (done) done(std::nullopt);
}

}  // namespace vl::app
