#pragma once

#include "http/streaming_client.hpp"
#include "runtime/runtime.hpp"
#include "updater/download_directory.hpp"
#include "updater/update_records.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Asks the update site for a newer version, downloads the installer it names into the download
// directory and starts it.
namespace pellora::updater {

struct UpdateSettings {
    // An HTTPS origin without a trailing slash.
    std::string base_url = "https://update.pellora.app";
    std::string trusted_ca_pem;  // tests and the lab only; empty uses the system store
    std::filesystem::path download_root;  // where the download directory lies; empty: /var/cache
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::seconds stall_timeout{30};
    // The whole update check, name lookup included; a download has only the two timeouts above.
    std::chrono::milliseconds check_time_limit = std::chrono::seconds(15);
};

// The update site answers small records; anything larger is not one.
inline constexpr std::size_t max_check_response_bytes = 64 * 1024;

using ProgressReporter = std::function<void(const DownloadProgress&)>;

// One per process. Remembers what the latest check announced: a download must be that one and
// have the announced size, so a short or padded installer is never left to be installed. Remembers
// each download that completed, so that only such a file, unchanged since, is installed: never one
// still being written.
class Updater {
public:
    explicit Updater(UpdateSettings settings);

    runtime::Task<TextResult<UpdateInfo>> check_for_updates();
    // `report` is called once per received chunk, on the transfer's thread.
    runtime::Task<TextResult<std::string>> download_update(ProgressReporter report, std::string download_url,
                                                           std::string file_name);
    runtime::Task<TextResult<void>> install_update(std::string file_path);

    // Ends running checks and downloads with an error; for the way out of the process.
    void stop() { client_.stop(); }

    const UpdateSettings& settings() const { return settings_; }
    std::filesystem::path download_directory() const;

private:
    struct Announced {
        std::string url;
        std::uint64_t file_size;
    };

    runtime::Task<TextResult<UpdateInfo>> ask_update_site(std::string url);
    std::string resolve(const std::string& download_url) const;
    std::optional<std::uint64_t> announced_size(const std::string& url) const;
    void set_completed(const std::string& name, std::optional<FileIdentity> identity);
    bool is_completed(const std::string& name, int fd) const;

    UpdateSettings settings_;
    std::filesystem::path download_root_;
    http::StreamingClient client_;
    mutable std::mutex mutex_;
    std::optional<Announced> announced_;  // guarded by mutex_
    std::map<std::string, FileIdentity> completed_;  // by file name; guarded by mutex_
};

}  // namespace pellora::updater
