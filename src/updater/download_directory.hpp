#pragma once

#include "runtime/child_exec.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

// The directory that downloaded installers live in, in a root-owned directory that no other
// account can write to (/var/cache), so no one can take the name first. Still, it is only used when
// it is ours (our owner, mode 0700) and never through a symbolic link, and every file in it is
// opened relative to the directory's own descriptor.
namespace pellora::updater {

inline constexpr std::string_view download_directory_name = "pellora-updates";
inline constexpr std::string_view default_download_root = "/var/cache";

using runtime::detail::UniqueFd;

// What went wrong, in the words the user reads.
// Not constructible from a bare string, so that a result of text can tell its two sides apart.
struct Failure {
    struct Tag {};
    Failure() = default;
    Failure(Tag, std::string text) : message(std::move(text)) {}
    std::string message;
};

inline Failure failure(std::string text) { return Failure(Failure::Tag{}, std::move(text)); }

[[noreturn]] void throw_exception_from_error(const Failure& failure, const boost::source_location& loc);

template <class T>
using TextResult = boost::system::result<T, Failure>;

// Whether an error of this module says that the directory or the file does not exist.
bool is_missing(const Failure& error);

// Which file a descriptor is, and in what state: a name reused for another file, or a file
// written to since, no longer matches.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(int fd);

class DownloadDirectory {
public:
    // Creates the directory under `root` (and any missing parents) or takes the one there. `root`
    // must be root's or ours and writable by no one else.
    static TextResult<DownloadDirectory> create(const std::filesystem::path& root);
    // The existing directory; "No such file or directory" when there is none.
    static TextResult<DownloadDirectory> open(const std::filesystem::path& root);

    const std::filesystem::path& path() const { return path_; }

    // A new, empty file for writing; an old entry of that name is removed first.
    TextResult<UniqueFd> create_file(const std::string& name) const;
    // A regular file of ours directly in the directory, opened for reading.
    TextResult<UniqueFd> open_file(const std::string& name) const;
    // Whether `name` still is the file open as `fd`.
    bool still_names(const std::string& name, int fd) const;
    // Removes `name` when it still is the file open as `fd`; another download's file stays.
    void remove_if_still(const std::string& name, int fd) const;

private:
    DownloadDirectory(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    static TextResult<DownloadDirectory> open_checked(const std::filesystem::path& root, bool create);

    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace pellora::updater
