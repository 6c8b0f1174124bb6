#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pellora::app {
namespace {

std::string system_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
    const auto directory = file.parent_path();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return AppError::other(system_text("Cannot create " + directory.string()));
    const int dir_fd = ::open(directory.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return AppError::other(system_text("Cannot open " + directory.string()));
    struct stat info {};
    // Only root may place the lock: anyone else could hold it and keep every core from starting.
    if (::fstat(dir_fd, &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) {
        ::close(dir_fd);
        return AppError::other(directory.string() + " is not root's own directory");
    }
    const int fd = ::openat(dir_fd, file.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir_fd);
    if (fd < 0) return AppError::other(system_text("Cannot open " + file.string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        const std::string reason = system_text("Cannot lock " + file.string());
        ::close(fd);
        if (taken) return AppError::other("Another Pellora core is already running on this machine");
        return AppError::other(reason);
    }
    return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace pellora::app
