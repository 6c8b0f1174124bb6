#pragma once

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <cstdint>
#include <string>

namespace pellora::updater {

// The update site's answer and the result of check_for_updates; every field is required.
struct UpdateInfo {
    bool update_available = false;
    std::string latest_version;
    std::string download_url;  // absolute, or a path beginning with "/" on the update site
    std::string release_notes;
    std::string file_name;
    std::uint64_t file_size = 0;
    bool operator==(const UpdateInfo&) const = default;
};

// The payload of "update-download-progress".
struct DownloadProgress {
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;  // the declared length; 0 when the response declares none
    double percent = 0;

    static DownloadProgress after(std::uint64_t downloaded, std::uint64_t total);
    bool operator==(const DownloadProgress&) const = default;
};

void to_json(json::OrderedJson& out, const UpdateInfo& info);
void to_json(json::OrderedJson& out, const DownloadProgress& progress);
UpdateInfo read_value(const json::Value& value, json::Tag<UpdateInfo>);

}  // namespace pellora::updater
