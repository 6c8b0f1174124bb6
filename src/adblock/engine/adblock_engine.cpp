#include "adblock/engine/adblock_engine.hpp"

#include "adblock/engine/builtin_rules.hpp"
#include "adblock/engine/cosmetic_rule.hpp"
#include "logging/log.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pellora::adblock::engine {

namespace {

const logging::Logger log{"adblock::engine"};

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        std::uint32_t code = c & (0x3f >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (text.back() == '\n' ? 0 : 1);
}

std::optional<std::string> read_text(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "could not open file";
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxFilterListBytes) {
            error = "file larger than " + std::to_string(kMaxFilterListBytes) + " bytes";
            return std::nullopt;
        }
    }
    if (in.bad()) {
        error = "read failed";
        return std::nullopt;
    }
    if (!is_valid_utf8(text)) {
        error = "stream did not contain valid UTF-8";
        return std::nullopt;
    }
    return text;
}

bool write_text(const fs::path& path, std::string_view text, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    return true;
}

// A plain function, so the request's buffers live on the worker's stack and not in a coroutine
// frame.
NetworkDecision decide(const FilterEngine& engine, std::string_view url, std::string_view source, std::string_view type) {
    Request request;
    if (!request.parse(url, source, type)) return {};
    const NetworkMatch match = engine.match(request);
    if (!match.blocked()) return {};
    return {true, std::string(match.filter)};
}

}  // namespace

AdblockEngine::AdblockEngine(std::filesystem::path lists_dir)
    : lists_dir_(std::move(lists_dir)), engine_(std::make_shared<const FilterEngine>()) {}

runtime::Task<Result<std::uint64_t>> AdblockEngine::load_from_disk() {
    std::error_code ec;
    (void)fs::status(lists_dir_, ec);
    if (ec) {
        log.warn("Filter lists directory does not exist", {{"dir", lists_dir_.string()}});
        co_return std::uint64_t{0};
    }
    fs::directory_iterator it(lists_dir_, ec);
    if (ec) co_return AppError::other("Failed to read filter lists directory");

    std::vector<std::string> texts;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) co_return AppError::other(ec.message());
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        const fs::path path = it->path();
        std::string error;
        auto text = read_text(path, error);
        if (!text) {
            log.warn("Failed to read filter list, skipping", {{"file", path.string()}, {"error", error}});
            continue;
        }
        log.info("Loaded filter list", {{"file", path.string()}, {"rules", count_lines(*text)}});
        texts.push_back(std::move(*text));
    }
    if (ec) co_return AppError::other(ec.message());
    if (texts.empty()) co_return std::uint64_t{0};

    FilterSet set;
    std::uint64_t total = 0;
    for (const std::string& text : texts) {
        set.add_filters(text);
        total += count_lines(text);
    }
    texts.clear();
    auto compiled = std::make_shared<const FilterEngine>(std::move(set).compile());
    if (const std::size_t oversized = compiled->statistics().oversized_selectors; oversized > 0) {
        log.warn("Filter list selectors too long, skipped", {{"count", oversized}, {"max_bytes", kMaxSelectorBytes}});
    }
    {
        auto engine = co_await engine_.write();
        *engine = std::move(compiled);
    }
    log.info("Adblock engine loaded with filter rules", {{"total_rules", total}});
    co_return total;
}

runtime::Task<void> AdblockEngine::load_builtin_doh_rules() {
    std::string error;
    if (!write_text(lists_dir_ / kBuiltinDohFile, BUILTIN_DOH_RULES, error)) {
        log.warn("Failed to write built-in DoH rules to disk", {{"error", error}});
    }
    co_return;
}

runtime::Task<void> AdblockEngine::set_whitelist(std::vector<std::string> domains) {
    const fs::path path = lists_dir_ / kCustomWhitelistFile;
    if (!domains.empty()) {
        std::string text;
        for (const std::string& domain : domains) {
            if (!text.empty()) text += '\n';
            text += "@@||" + domain + "^";
        }
        std::string error;
        if (!write_text(path, text, error)) log.warn("Failed to write whitelist to disk", {{"error", error}});
    } else {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    auto loaded = co_await load_from_disk();
    if (!loaded) {
        log.warn("Failed to reload engine after updating whitelist", {{"error", loaded.error().message()}});
    }
}

runtime::Task<NetworkDecision> AdblockEngine::check_network_request(std::string url, std::string source_url,
                                                                    std::string request_type) {
    std::shared_ptr<const FilterEngine> engine;
    {
        auto guard = co_await engine_.read();
        engine = *guard;
    }
    co_return decide(*engine, url, source_url, request_type);
}

runtime::Task<CosmeticResult> AdblockEngine::get_cosmetic_filters(std::string page_url) {
    std::shared_ptr<const FilterEngine> engine;
    {
        auto guard = co_await engine_.read();
        engine = *guard;
    }
    CosmeticFilters filters = engine->cosmetic_filters(page_url);
    if (filters.selectors_left_out > 0) {
        log.warn("Too many hiding selectors for one page, some left out",
                 {{"url", page_url}, {"left_out", filters.selectors_left_out}, {"max", kMaxSelectorsPerPage}});
    }
    co_return CosmeticResult{std::move(filters.hide_selectors), {}, std::move(filters.injected_script)};
}

}  // namespace pellora::adblock::engine
