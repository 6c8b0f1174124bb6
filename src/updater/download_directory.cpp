#include "updater/download_directory.hpp"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellora::updater {
namespace {

Failure system_error(int error_number) { return failure(std::strerror(error_number)); }

// Names that leave only the directory: creating them as a file fails as it would on the directory.
bool names_the_directory(const std::string& name) { return name.empty() || name == "." || name == ".."; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where another account may create entries, it could take the name first.
TextResult<void> check_root(const std::filesystem::path& root, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return system_error(errno);
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return failure(fmt::format("{} belongs to another user (uid {})", root.string(), info.st_uid));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return failure(fmt::format("{} is writable by other users", root.string()));
    return {};
}

}  // namespace

bool is_missing(const Failure& error) { return error.message == std::strerror(ENOENT); }

void throw_exception_from_error(const Failure& failure, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(failure.message), loc);
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                        std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

TextResult<DownloadDirectory> DownloadDirectory::create(const std::filesystem::path& root) {
    return open_checked(root, true);
}

TextResult<DownloadDirectory> DownloadDirectory::open(const std::filesystem::path& root) {
    return open_checked(root, false);
}

TextResult<DownloadDirectory> DownloadDirectory::open_checked(const std::filesystem::path& root, bool create) {
    const std::filesystem::path path = root / download_directory_name;
    const std::string name(download_directory_name);
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) return failure(ec.message());
    }
    UniqueFd parent(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (parent.get() < 0) return system_error(errno);
    if (auto checked = check_root(root, parent.get()); !checked) return checked.error();
    if (create && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
    UniqueFd directory(::openat(parent.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (directory.get() < 0) {
        const int error_number = errno;
        struct stat entry {};
        const bool is_link = ::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
        if (is_link || error_number == ELOOP) return failure(fmt::format("{} is a symbolic link", path.string()));
        if (error_number == ENOTDIR) return failure(fmt::format("{} is not a directory", path.string()));
        return system_error(error_number);
    }
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0) return system_error(errno);
    // Another user may have made it first, to read or swap what root later installs.
    if (info.st_uid != ::geteuid()) {
        return failure(fmt::format("{} belongs to another user (uid {})", path.string(), info.st_uid));
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) return system_error(errno);
    return DownloadDirectory(path, std::move(directory));
}

TextResult<UniqueFd> DownloadDirectory::create_file(const std::string& name) const {
    if (names_the_directory(name)) return system_error(EISDIR);
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
    UniqueFd file(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return system_error(errno);
    return file;
}

TextResult<UniqueFd> DownloadDirectory::open_file(const std::string& name) const {
    if (names_the_directory(name)) return system_error(EISDIR);
    // Non-blocking, so that a FIFO in its place cannot hold the open.
    UniqueFd file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) return failure("it is a symbolic link");
        return system_error(errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return system_error(errno);
    if (!S_ISREG(info.st_mode)) return failure("it is not a regular file");
    if (info.st_uid != ::geteuid()) return failure(fmt::format("it belongs to another user (uid {})", info.st_uid));
    return file;
}

bool DownloadDirectory::still_names(const std::string& name, int fd) const {
    struct stat named {}, open {};
    return ::fstatat(fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           same_inode(named, open);
}

void DownloadDirectory::remove_if_still(const std::string& name, int fd) const {
    if (still_names(name, fd)) ::unlinkat(fd_.get(), name.c_str(), 0);
}

}  // namespace pellora::updater
