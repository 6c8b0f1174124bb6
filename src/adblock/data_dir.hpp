#pragma once

#include "errors/app_error.hpp"

#include <filesystem>

namespace pellora::adblock {

// The fallback data directory in the temporary directory: created for the owner only; an existing
// one is used only when it is a real directory (a symlink is not followed), owned by this
// process's user and writable by nobody else.
Result<std::filesystem::path> prepare_private_directory(const std::filesystem::path& path);

}  // namespace pellora::adblock
