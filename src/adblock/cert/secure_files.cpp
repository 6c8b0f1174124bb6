#include "adblock/cert/secure_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pellora::adblock::cert {

std::string insecure_reason(const std::filesystem::path& path, bool directory) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return path.string() + ": " + std::strerror(errno);
    const bool right_kind = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!right_kind) return path.string() + (directory ? " is not a directory" : " is not a regular file");
    if (info.st_uid != 0) return path.string() + " is not owned by root";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path.string() + " is writable by others";
    return {};
}

std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view content,
                                          unsigned mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::strerror(errno);
    std::optional<std::string> failure;
    // The umask may have taken bits; the mode is part of the contract, so set it exactly.
    if (::fchmod(fd, mode) != 0) failure = std::strerror(errno);
    for (std::size_t written = 0; !failure && written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failure = std::strerror(errno);
        else written += static_cast<std::size_t>(n);
    }
    if (!failure && ::fsync(fd) != 0) failure = std::strerror(errno);
    if (::close(fd) != 0 && !failure) failure = std::strerror(errno);
    return failure;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string content(max_bytes + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (file.bad()) return std::nullopt;
    const auto size = static_cast<std::size_t>(file.gcount());
    if (size > max_bytes) return std::nullopt;
    content.resize(size);
    return content;
}

}  // namespace pellora::adblock::cert
