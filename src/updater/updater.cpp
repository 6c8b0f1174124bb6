#include "updater/updater.hpp"

#include "app_version.hpp"
#include "logging/log.hpp"
#include "updater/installer.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace pellora::updater {
namespace {

const logging::Logger log{"updater"};

constexpr std::string_view platform_name = "linux";

// The check's answer, kept whole up to a bound.
class CollectingSink final : public http::BodySink {
public:
    bool begin(const http::ResponseHead& head) override { return head.is_success(); }

    bool chunk(std::string_view data) override {
        if (body.size() + data.size() > max_check_response_bytes) {
            too_large = true;
            return false;
        }
        body.append(data);
        return true;
    }

    std::string body;
    bool too_large = false;
};

// Writes the installer into the download directory as it arrives and reports each chunk.
class FileSink final : public http::BodySink {
public:
    FileSink(std::filesystem::path root, std::string name, std::uint64_t expected, ProgressReporter report)
        : root_(std::move(root)), name_(std::move(name)), expected_(expected), report_(std::move(report)) {}

    bool begin(const http::ResponseHead& head) override {
        if (!head.is_success()) return fail(fmt::format("Download server returned status {}", head.status));
        total_ = head.content_length.value_or(0);
        if (head.content_length && *head.content_length != expected_) {
            return fail(fmt::format("Download size does not match the update check: {} bytes declared, {} announced",
                                    *head.content_length, expected_));
        }
        auto directory = DownloadDirectory::create(root_);
        if (!directory) return fail("Failed to create temp directory: " + directory.error().message);
        directory_.emplace(std::move(*directory));
        auto file = directory_->create_file(name_);
        if (!file) return fail("Failed to create file: " + file.error().message);
        file_ = std::move(*file);
        return true;
    }

    bool chunk(std::string_view data) override {
        if (data.size() > expected_ - downloaded_) {
            return fail(fmt::format("Download is larger than the announced {} bytes", expected_));
        }
        if (!write_all(data)) return fail(fmt::format("Failed to write chunk: {}", std::strerror(errno)));
        downloaded_ += data.size();
        if (report_) report_(DownloadProgress::after(downloaded_, total_));
        return true;
    }

    // Flushes and closes the file, checking the size; any failure removes it.
    TextResult<FileIdentity> finish() {
        if (error_) return discard(*error_);
        if (::fsync(file_.get()) != 0) return discard(fmt::format("Failed to flush file: {}", std::strerror(errno)));
        if (downloaded_ != expected_) {
            return discard(fmt::format("Download incomplete: received {} of the announced {} bytes", downloaded_,
                                       expected_));
        }
        auto identity = identity_of(file_.get());
        if (!identity) return discard(fmt::format("Failed to flush file: {}", std::strerror(errno)));
        file_.reset();
        return *identity;
    }

    TextResult<FileIdentity> abandon(std::string message) { return discard(error_ ? *error_ : std::move(message)); }

    std::filesystem::path path() const { return directory_ ? directory_->path() / name_ : std::filesystem::path(); }
    std::uint64_t downloaded() const { return downloaded_; }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t written = ::write(file_.get(), data.data(), data.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // A partial or wrong-sized installer must never be there to install.
    TextResult<FileIdentity> discard(std::string message) {
        if (directory_ && file_.get() >= 0) directory_->remove_if_still(name_, file_.get());
        file_.reset();
        return failure(std::move(message));
    }

    std::filesystem::path root_;
    std::string name_;
    std::uint64_t expected_;
    ProgressReporter report_;
    std::optional<DownloadDirectory> directory_;
    UniqueFd file_;
    std::uint64_t total_ = 0;
    std::uint64_t downloaded_ = 0;
    std::optional<std::string> error_;
};

bool is_https(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority();
}

// The file name proper: the last component, without any directory part.
std::string final_component(const std::string& file_name) {
    return std::filesystem::path(file_name).filename().string();
}

}  // namespace

Updater::Updater(UpdateSettings settings)
    : settings_(std::move(settings)),
      download_root_(settings_.download_root.empty() ? std::filesystem::path(default_download_root) : settings_.download_root),
      client_(http::StreamingOptions{.connect_timeout = settings_.connect_timeout,
                                     .stall_timeout = settings_.stall_timeout,
                                     .trusted_ca_pem = settings_.trusted_ca_pem}) {}

std::filesystem::path Updater::download_directory() const { return download_root_ / download_directory_name; }

std::string Updater::resolve(const std::string& download_url) const {
    if (download_url.starts_with("/")) return settings_.base_url + download_url;
    return download_url;
}

std::optional<std::uint64_t> Updater::announced_size(const std::string& url) const {
    std::lock_guard lock(mutex_);
    if (!announced_ || announced_->url != url) return std::nullopt;
    return announced_->file_size;
}

void Updater::set_completed(const std::string& name, std::optional<FileIdentity> identity) {
    std::lock_guard lock(mutex_);
    if (identity) {
        completed_[name] = *identity;
    } else {
        completed_.erase(name);
    }
}

bool Updater::is_completed(const std::string& name, int fd) const {
    const auto identity = identity_of(fd);
    std::lock_guard lock(mutex_);
    const auto found = completed_.find(name);
    return identity && found != completed_.end() && found->second == *identity;
}

runtime::Task<TextResult<UpdateInfo>> Updater::check_for_updates() {
    const std::string url =
        fmt::format("{}/api/update/check?platform={}&current={}", settings_.base_url, platform_name, app_version);
    log.info("Checking for updates", {{"url", url}});
    auto info = co_await ask_update_site(url);
    if (!info) {
        log.warn("Update check failed", {{"error", info.error().message}});
        co_return info;
    }
    log.info("Update check complete",
             {{"update_available", info->update_available}, {"latest", info->latest_version}, {"current", app_version}});
    {
        std::lock_guard lock(mutex_);
        announced_ = Announced{resolve(info->download_url), info->file_size};
    }
    co_return info;
}

runtime::Task<TextResult<UpdateInfo>> Updater::ask_update_site(std::string url) {
    auto sink = std::make_shared<CollectingSink>();
    auto response = co_await client_.get(url, sink, settings_.check_time_limit);
    if (!response) co_return failure("Network error checking for updates: " + response.error().message);
    if (!response->head.is_success()) co_return failure(fmt::format("Update server returned status {}", response->head.status));
    if (sink->too_large) {
        co_return failure(fmt::format("Failed to parse update response: Response too large (over {} bytes)",
                                      max_check_response_bytes));
    }
    if (response->body_error) co_return failure("Failed to parse update response: " + *response->body_error);
    auto info = json::read_json<UpdateInfo>(sink->body);
    if (!info) co_return failure("Failed to parse update response: " + info.error().message);
    co_return std::move(*info);
}

runtime::Task<TextResult<std::string>> Updater::download_update(ProgressReporter report, std::string download_url,
                                                                std::string file_name) {
    const std::string url = resolve(download_url);
    if (!is_https(url)) co_return failure(fmt::format("Refusing to download from a non-HTTPS URL: {}", url));
    const auto expected = announced_size(url);
    if (!expected) co_return failure(fmt::format("Refusing a download the update check did not announce: {}", url));
    const std::string name = final_component(file_name);
    log.info("Downloading update", {{"url", url}, {"file", name}});
    // The file of that name is replaced from here on; a new file may even get the old inode.
    set_completed(name, std::nullopt);
    auto sink = std::make_shared<FileSink>(download_root_, name, *expected, std::move(report));
    auto response = co_await client_.get(url, sink);
    if (!response) co_return sink->abandon("Failed to start download: " + response.error().message).error();
    if (response->body_error) co_return sink->abandon("Download stream error: " + *response->body_error).error();
    auto identity = sink->finish();
    if (!identity) co_return identity.error();
    set_completed(name, *identity);
    const std::string path = sink->path().string();
    log.info("Download complete", {{"path", path}, {"bytes", sink->downloaded()}});
    co_return path;
}

runtime::Task<TextResult<void>> Updater::install_update(std::string file_path) {
    const std::filesystem::path file(file_path);
    const std::string name = file.filename().string();
    if (file.parent_path() != download_directory() || name.empty() || name == "." || name == "..") {
        co_return failure(fmt::format("Refusing to install a file outside {}: {}", download_directory().string(), file_path));
    }
    auto directory = DownloadDirectory::open(download_root_);
    if (!directory && is_missing(directory.error())) co_return failure("Update file not found: " + file_path);
    if (!directory) co_return failure(fmt::format("Refusing to install {}: {}", file_path, directory.error().message));
    auto opened = directory->open_file(name);
    if (!opened && is_missing(opened.error())) co_return failure("Update file not found: " + file_path);
    if (!opened) co_return failure(fmt::format("Refusing to install {}: {}", file_path, opened.error().message));
    if (!is_completed(name, opened->get())) {
        co_return failure(fmt::format("Refusing to install {}: the download has not completed", file_path));
    }
    log.info("Launching installer", {{"path", file_path}});
    co_return co_await launch_installer(*directory, name, *opened, file_path);
}

}  // namespace pellora::updater
