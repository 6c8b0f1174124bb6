#pragma once

#include "commands/command_registry.hpp"
#include "preferences/preference_store.hpp"
#include "recording_sink.hpp"
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace pellora::commands::testing {

// A private data home for the preference files, removed afterwards. As root that is root's own
// home, which private_root_home.cpp has replaced by an empty one for this process.
class TemporaryDataHome {
public:
    TemporaryDataHome() {
        if (::geteuid() == 0) {
            path_ = user_data_home().value();
            std::filesystem::create_directories(path_);
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-commands-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
    }
    ~TemporaryDataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(std::string_view name) const { return path_ / "pellora" / name; }

private:
    std::filesystem::path path_;
};

// Runs requests against a registry and keeps its events.
struct RegistryHarness {
    explicit RegistryHarness(SharedObjects shared = {})
        : registry(runtime.executor(), std::move(shared), sink) {}

    CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return runtime.block_on(registry.call(std::move(name), std::move(args)));
    }

    runtime::Runtime runtime{2};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    CommandRegistry registry;
};

}  // namespace pellora::commands::testing
