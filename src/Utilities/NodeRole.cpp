#include "Utilities/NodeRole.h"

#include <atomic>

namespace NodeRole {
namespace {

std::atomic<ActiveQuery> installed{nullptr};

}  // namespace

void InstallActiveQuery(ActiveQuery query) { installed.store(query); }

bool IsActive() {
    ActiveQuery query = installed.load();
    return query != nullptr && query();
}

}  // namespace NodeRole
