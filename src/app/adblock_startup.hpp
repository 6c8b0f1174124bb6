#pragma once

#include "adblock/adblock_service.hpp"
#include "adblock/system_setup.hpp"
#include "runtime/async_rwlock.hpp"

#include <memory>

namespace pellora::app {

// The ad-block service for the user's data directory, else for the private fallback directory;
// ends the process when neither works.
std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> create_adblock_service(const runtime::Executor& executor,
                                                                                      const adblock::AdblockSystem& system);

}  // namespace pellora::app
