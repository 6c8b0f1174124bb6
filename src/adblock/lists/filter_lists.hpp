#pragma once

#include "adblock/lists/list_fetcher.hpp"
#include "errors/app_error.hpp"
#include "runtime/once_event.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::adblock::lists {

enum class FilterLevel { Basic = 0, Standard = 1, Strict = 2 };

std::string_view to_string(FilterLevel level);
std::optional<FilterLevel> filter_level_from_string(std::string_view text);

struct FilterListSource {
    std::string name;
    std::string url;
    bool enabled = true;
    FilterLevel level = FilterLevel::Standard;
};

struct CatalogueRow {
    std::string_view name;
    std::string_view url;
    FilterLevel level;
};

extern const std::array<CatalogueRow, 17> FILTER_CATALOGUE;
extern const std::string_view EMBEDDED_MINIMAL_LIST;

inline constexpr std::size_t MIN_RULES_PER_LIST = 10;
inline constexpr std::chrono::seconds LIST_DOWNLOAD_TIMEOUT{60};
inline constexpr std::string_view kEmbeddedListFile = "_embedded_minimal.txt";

// Letters and digits (any script) and '-' stay, everything else becomes '_'; then lower-case.
std::string sanitize_filename(std::string_view name);

// Lines that are neither blank, nor a "!" comment, nor a "[...]" header, after trimming.
std::size_t count_rule_lines(std::string_view text);

// Downloads the catalogue's lists into D/adblock/filter_lists. A plain value; not thread-safe by
// itself (the service uses it under its lock), but two managers on one directory never write the
// same temporary file at once: a download holds an advisory lock on the directory.
class FilterListManager {
public:
    FilterListManager(const std::filesystem::path& data_dir, ListFetcherFactory fetchers);

    // With `stop`: no further list is fetched once it is set (the one in flight ends at its limit).
    runtime::Task<Result<std::uint32_t>> download_all(std::optional<runtime::OnceEvent> stop = std::nullopt);
    runtime::Task<Result<void>> ensure_embedded_list();
    runtime::Task<bool> has_lists_on_disk();

    std::filesystem::path lists_dir;
    std::vector<FilterListSource> sources;
    FilterLevel level = FilterLevel::Standard;

private:
    bool selected(const FilterListSource& source) const;
    runtime::Task<bool> download_one(ListFetcher& fetcher, const FilterListSource& source);

    ListFetcherFactory fetchers_;
};

}  // namespace pellora::adblock::lists
