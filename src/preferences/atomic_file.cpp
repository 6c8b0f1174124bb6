#include "preferences/atomic_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pellora {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close(2) can report a failed write-back, so its result counts.
    std::error_code close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

// O_EXCL with a random name: never opens a file someone else placed there.
Descriptor create_temporary_beside(const std::filesystem::path& path, std::filesystem::path& temporary) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = path.parent_path() / fmt::format(".{}.{:08x}{:08x}.tmp", path.filename().string(), entropy(), entropy());
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() >= 0 || errno != EEXIST) return fd;
    }
    return Descriptor(-1);
}

std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The new file keeps the mode the old one had, as an in-place rewrite would.
void keep_existing_mode(int fd, const std::filesystem::path& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
}

std::error_code write_synced(Descriptor& fd, const std::filesystem::path& path, std::string_view content) {
    keep_existing_mode(fd.get(), path);
    if (auto error = write_all(fd.get(), content)) return error;
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

// Makes the rename itself survive a crash; the content is already safe, so failure is ignored.
void sync_directory(const std::filesystem::path& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary;
    Descriptor fd = create_temporary_beside(path, temporary);
    if (fd.get() < 0) return last_error();
    std::error_code error = write_synced(fd, path, content);
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    sync_directory(path.parent_path());
    return {};
}

}  // namespace pellora
