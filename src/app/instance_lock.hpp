#pragma once

#include "errors/app_error.hpp"

#include <filesystem>

namespace pellora::app {

// Beside the system-change journal it guards (and private wherever a test or the lab gives the
// core a /var/lib of its own).
inline const std::filesystem::path kCoreLockFile = "/var/lib/pellora/core.lock";

// One core on the machine at a time: a second core's start-up clean-up and journal replay would
// undo the changes of the one that runs. Held (flock) for the life of the object, and of any child
// forked meanwhile, so a guardian still repairing keeps a new core waiting.
class InstanceLock {
public:
    static Result<InstanceLock> acquire(const std::filesystem::path& file = kCoreLockFile);
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace pellora::app
