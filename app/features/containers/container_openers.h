#pragma once
// How screens open the container pages: a container's detail page and the
// create-container sheet. Other areas reach them through the shell's
// openers (app/widgets/navigation.h).

#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/server_records.h"
#include "app/features/app_env.h"
#include "app/widgets/navigation.h"
#include "app/widgets/navigator.h"

namespace vl::app {

// Pushes the detail page of `container` on `nav`, on tab `initialTab`
// (0 Overview, 1 Resources, 2 Logs, 3 Terminal, 4 Events). `onClosed` gets
// true when the page reports a change (an action ran, it was removed).
void openContainerDetail(Navigator* nav, ApiClient* api, const AppEnv& env,
                         const std::string& serverId, const std::string& serverName,
                         const ContainerInfo& container, bool isAdmin, int initialTab = 0,
                         std::function<void(bool changed)> onClosed = {});

// Opens the create-container sheet over `context`'s window; `done` gets the
// new container's id, or none when the sheet is dismissed.
void showCreateContainerDialog(QWidget* context, ApiClient* api, const AppEnv& env,
                               CreateContainerRequest request,
                               std::function<void(std::optional<std::string> id)> done);

}  // namespace vl::app
