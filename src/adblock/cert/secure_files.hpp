#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// File steps of the root's storage that must not be redirected by someone else's files.
namespace pellora::adblock::cert {

// "" when `path` is a directory (or, with `directory` false, a regular file) owned by root and
// writable by nobody else; otherwise why not. Symlinks are refused, never followed.
std::string insecure_reason(const std::filesystem::path& path, bool directory);

// Creates `path` with `mode` from the start (O_CREAT|O_EXCL, no symlink followed) after removing
// whatever was there. Returns the system's error text on failure.
std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view content,
                                          unsigned mode);

// The whole file when it is at most `max_bytes`; nullopt when it is missing, unreadable or larger.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace pellora::adblock::cert
