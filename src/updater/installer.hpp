#pragma once

#include "runtime/runtime.hpp"
#include "updater/download_directory.hpp"

#include <string>

namespace pellora::updater {

// The text after the last "." of the file name, case kept; empty without one.
std::string installer_extension(const std::string& file_name);

// Starts the installer open as `file` (checked, in `directory` under `name`) and returns once it
// has started. The child is never waited for here; it is reaped all the same.
runtime::Task<TextResult<void>> launch_installer(const DownloadDirectory& directory, const std::string& name,
                                                 const UniqueFd& file, std::string path);

}  // namespace pellora::updater
