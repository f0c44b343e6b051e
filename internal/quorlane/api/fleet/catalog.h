#pragma once
// The built-in stack catalog, seeded into an empty catalog at start-up.

#include <vector>

#include "internal/quorlane/store/stacks.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::api {

// The four built-in stacks in seeding order.
const std::vector<store::NewStack>& BuiltinStacks();

// Seeds the built-in stacks when the catalog is empty, all in one transaction,
// and logs "seeded catalog" with the number of entries; does nothing otherwise.
Status SeedCatalog(const Context& ctx, const log::Logger& logger, store::Store& st);

}  // namespace vl::api
