#include "adblock/data_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::adblock {

Result<std::filesystem::path> prepare_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return AppError::other(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return AppError::other(fmt::format("Cannot inspect {}: {}", path.string(), std::strerror(errno)));
    }
    if (!S_ISDIR(info.st_mode)) return AppError::other(fmt::format("{} is not a directory", path.string()));
    if (info.st_uid != ::geteuid()) return AppError::other(fmt::format("{} belongs to another user", path.string()));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return AppError::other(fmt::format("{} is writable by other users", path.string()));
    }
    return path;
}

}  // namespace pellora::adblock
