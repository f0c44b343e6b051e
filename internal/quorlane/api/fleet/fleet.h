/*
 * Declares the factories that take what a handler needs, mostly the store and a logger, and return
 * it ready to be bound to a route, along with two checks for e-mail addresses and role names.
 */
#pragma once
// Constructors of the fleet's handlers: users, servers and their stream, the
// stacks list. The router binds them by handler name.

#include <string>
#include <string_view>

#include "internal/quorlane/api/core/handlers.h"

namespace vl::api {

Handler HandleListUsers(store::Store& st, log::Logger log);
Handler HandleCreateUser(store::Store& st, log::Logger log);
Handler HandleUpdateUserRole(store::Store& st, log::Logger log);
Handler HandleResetUserPassword(store::Store& st, log::Logger log);
Handler HandleDeleteUser(store::Store& st, log::Logger log);
bool IsValidEmail(std::string_view email);
bool IsValidRole(std::string_view role);

Handler HandleListServers(store::Store& st, log::Logger log);
Handler HandleCreateEnrollmentToken(store::Store& st, log::Logger log,
                                    std::string install_script_url);
// `connected` is what lets the handler refuse to remove a server whose agent still has a session.
Handler HandleRemoveServer(store::Store& st, log::Logger log, ConnectionChecker connected);
Handler HandleGetServer(store::Store& st, log::Logger log);
Handler HandleGetServerMetrics(store::Store& st, log::Logger log);
Handler HandleGetContainerMetrics(store::Store& st, log::Logger log);
Handler HandleServerStream(const auth::Manager& m, store::Store& st, log::Logger log,
                           livestate::EventBus& bus);
// Defined in catalog.cpp, next to the seeding of the same stacks.
Handler HandleListStacks(store::Store& st, log::Logger log);

}  // namespace vl::api
