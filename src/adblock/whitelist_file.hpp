#pragma once

#include "errors/app_error.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pellora::adblock {

inline constexpr std::size_t kMaxWhitelistFileBytes = 1 << 20;

// "whitelist.json": a JSON array of strings. A missing file, or one that is not such an array, is
// the empty list; a file that cannot be read whole (unreadable, past the cap) is an error, so that
// no change is ever built on a part of the user's list.
Result<std::vector<std::string>> read_whitelist_file(const std::filesystem::path& path);

// Replaces the file atomically; a list whose text would pass the cap is refused, since no later
// read could take it whole.
Result<void> write_whitelist_file(const std::filesystem::path& path, const std::vector<std::string>& domains);

}  // namespace pellora::adblock
