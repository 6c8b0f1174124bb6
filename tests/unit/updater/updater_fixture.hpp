#pragma once

#include "fake_update_site.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace pellora::updater::testing {

// A private directory standing in for the system's temporary one, removed afterwards.
class TemporaryRoot {
public:
    TemporaryRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-updater-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string update_info_json(const std::string& download_url, const std::string& file_name, std::uint64_t size) {
    return nlohmann::ordered_json{{"update_available", true},     {"latest_version", "0.2.0"},
                                  {"download_url", download_url}, {"release_notes", "Faster."},
                                  {"file_name", file_name},       {"file_size", size}}
        .dump();
}

// Progress events as the reporter saw them, from the transfer's thread.
class ProgressLog {
public:
    ProgressReporter reporter() {
        return [this](const DownloadProgress& progress) {
            std::lock_guard lock(mutex_);
            events_.push_back(progress);
        };
    }
    std::vector<DownloadProgress> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<DownloadProgress> events_;
};

// An update site, an updater that trusts it, and a temporary root for the download directory.
struct UpdaterHarness {
    explicit UpdaterHarness(std::filesystem::path download_root = {}, std::chrono::seconds stall = std::chrono::seconds(30))
        : updater(UpdateSettings{.base_url = site.base_url(),
                                 .trusted_ca_pem = site.ca_pem(),
                                 .download_root = download_root.empty() ? root.path() : download_root,
                                 .stall_timeout = stall}) {}

    // Announces `path` on the site with the size of `file`, serves it there and runs the check.
    void announce(const std::string& path, const fake::ServedFile& file, const std::string& name = "pellora_0.2.0_amd64.deb") {
        site.serve_file(path, file);
        announce_only(path, file.body.size(), name);
    }

    void announce_only(const std::string& download_url, std::uint64_t size, const std::string& name = "pellora_0.2.0_amd64.deb") {
        site.set_check({200, update_info_json(download_url, name, size), std::nullopt});
        auto checked = check();
        if (!checked) throw std::runtime_error("check failed: " + checked.error().message);
    }

    TextResult<UpdateInfo> check() { return runtime.block_on(updater.check_for_updates()); }

    TextResult<std::string> download(const std::string& url, const std::string& name = "pellora_0.2.0_amd64.deb") {
        return runtime.block_on(updater.download_update(progress.reporter(), url, name));
    }

    TextResult<void> install(const std::string& path) { return runtime.block_on(updater.install_update(path)); }

    std::filesystem::path directory() const { return updater.download_directory(); }

    TemporaryRoot root;
    fake::FakeUpdateSite site;
    ProgressLog progress;
    runtime::Runtime runtime{2};
    Updater updater;
};

}  // namespace pellora::updater::testing
