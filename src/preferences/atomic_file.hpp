#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pellora {

// Replaces `path` with `content`: written to a new file beside it, synced, then renamed over it.
// Readers see the old content or the new, never a mix; on failure the old file is untouched and
// the temporary file is removed.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace pellora
