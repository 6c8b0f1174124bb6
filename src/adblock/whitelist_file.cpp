#include "adblock/whitelist_file.hpp"

#include "preferences/atomic_file.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>

namespace pellora::adblock {

Result<std::vector<std::string>> read_whitelist_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return std::vector<std::string>{};
    std::ifstream file(path, std::ios::binary);
    if (error || status.type() != std::filesystem::file_type::regular || !file) return AppError::other("The whitelist file could not be read and was left unchanged");
    std::string text(kMaxWhitelistFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return AppError::other("The whitelist file could not be read and was left unchanged");
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxWhitelistFileBytes)
        return AppError::other("The whitelist file is larger than 1 MiB and was left unchanged");
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) return std::vector<std::string>{};
    std::vector<std::string> domains;
    for (const auto& entry : parsed) {
        if (!entry.is_string()) return std::vector<std::string>{};
        domains.push_back(entry.get<std::string>());
    }
    return domains;
}

Result<void> write_whitelist_file(const std::filesystem::path& path, const std::vector<std::string>& domains) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return AppError::other(error.message());
    std::string text;
    try {
        text = nlohmann::json(domains).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return AppError::other(e.what());
    }
    if (text.size() > kMaxWhitelistFileBytes) return AppError::other("The whitelist would be larger than 1 MiB");
    if (const auto written = replace_file_atomically(path, text)) return AppError::other(written.message());
    return {};
}

}  // namespace pellora::adblock
