#pragma once

#include "adblock/engine/cosmetic_result.hpp"
#include "adblock/engine/filter_engine.hpp"
#include "errors/app_error.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellora::adblock::engine {

struct NetworkDecision {
    bool blocked = false;
    std::optional<std::string> filter;  // the matching rule's text, when blocked
};

// The ad blocker's view of the filter engine: compiles every file of the filter-list directory
// into one engine and swaps it in whole. Compiling happens outside the lock; the lock is held for
// writing only for the pointer swap, so a request never waits for a compile.
class AdblockEngine {
public:
    explicit AdblockEngine(std::filesystem::path lists_dir);

    // Total line count of the files read (comments and blank lines included); 0 when nothing
    // was read, in which case the previous engine stays.
    runtime::Task<Result<std::uint64_t>> load_from_disk();
    runtime::Task<void> load_builtin_doh_rules();
    runtime::Task<void> set_whitelist(std::vector<std::string> domains);

    runtime::Task<NetworkDecision> check_network_request(std::string url, std::string source_url,
                                                         std::string request_type);
    runtime::Task<CosmeticResult> get_cosmetic_filters(std::string page_url);

    const std::filesystem::path& lists_dir() const { return lists_dir_; }

private:
    std::filesystem::path lists_dir_;
    runtime::AsyncRwLock<std::shared_ptr<const FilterEngine>> engine_;
};

}  // namespace pellora::adblock::engine
