#include "updater/update_records.hpp"

#include <array>
#include <string_view>

namespace pellora::updater {
namespace {

constexpr std::array<std::string_view, 6> update_info_keys{"update_available", "latest_version", "download_url",
                                                           "release_notes",    "file_name",      "file_size"};

}  // namespace

DownloadProgress DownloadProgress::after(std::uint64_t downloaded, std::uint64_t total) {
    const double percent = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    return {downloaded, total, percent};
}

void to_json(json::OrderedJson& out, const UpdateInfo& info) {
    out = json::OrderedJson::object();
    out["update_available"] = info.update_available;
    out["latest_version"] = info.latest_version;
    out["download_url"] = info.download_url;
    out["release_notes"] = info.release_notes;
    out["file_name"] = info.file_name;
    out["file_size"] = info.file_size;
}

void to_json(json::OrderedJson& out, const DownloadProgress& progress) {
    out = json::OrderedJson::object();
    out["downloaded_bytes"] = progress.downloaded_bytes;
    out["total_bytes"] = progress.total_bytes;
    out["percent"] = json::finite_or_null(progress.percent);
}

UpdateInfo read_value(const json::Value& value, json::Tag<UpdateInfo>) {
    json::RecordReader in(value, "UpdateInfo", update_info_keys);
    UpdateInfo info;
    in.required("update_available", info.update_available);
    in.required("latest_version", info.latest_version);
    in.required("download_url", info.download_url);
    in.required("release_notes", info.release_notes);
    in.required("file_name", info.file_name);
    in.required("file_size", info.file_size);
    return info;
}

}  // namespace pellora::updater
