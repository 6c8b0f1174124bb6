#include "adblock/lists/filter_lists.hpp"

#include "adblock/lists/text_decoding.hpp"
#include "logging/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <clocale>
#include <cwctype>
#include <fstream>
#include <system_error>

namespace pellora::adblock::lists {

namespace {

const logging::Logger log{"adblock::lists"};
namespace fs = std::filesystem;

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Serialises downloads into one directory across managers: flock(2) on the directory itself,
// which adds no file that the engine would load.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    runtime::Task<void> acquire() {
        if (fd_ < 0) co_return;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }

private:
    int fd_;
};

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

std::string_view trim(std::string_view line) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t begin = line.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    return line.substr(begin, line.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

const std::array<CatalogueRow, 17> FILTER_CATALOGUE = {{
    {"EasyList", "https://easylist.to/easylist/easylist.txt", FilterLevel::Basic},
    {"EasyPrivacy", "https://easylist.to/easylist/easyprivacy.txt", FilterLevel::Basic},
    {"AdGuard Base", "https://filters.adtidy.org/extension/ublock/filters/2_without_easylist.txt", FilterLevel::Standard},
    {"AdGuard Tracking", "https://filters.adtidy.org/extension/ublock/filters/3.txt", FilterLevel::Standard},
    {"Extra Annoyances", "https://secure.fanboy.co.nz/fanboy-annoyance.txt", FilterLevel::Standard},
    {"AdGuard Annoyances", "https://filters.adtidy.org/extension/ublock/filters/14.txt", FilterLevel::Standard},
    {"uBlock Filters", "https://ublockorigin.github.io/uAssets/filters/filters.txt", FilterLevel::Standard},
    {"uBlock Annoyances", "https://ublockorigin.github.io/uAssets/filters/annoyances.txt", FilterLevel::Standard},
    {"uBlock Privacy", "https://ublockorigin.github.io/uAssets/filters/privacy.txt", FilterLevel::Standard},
    {"uBlock Badware", "https://ublockorigin.github.io/uAssets/filters/badware.txt", FilterLevel::Standard},
    {"Anti-Adblock Killer", "https://raw.githubusercontent.com/reek/anti-adblock-killer/master/anti-adblock-killer-filters.txt",
     FilterLevel::Strict},
    {"Phishing URL Blocklist", "https://malware-filter.gitlab.io/malware-filter/phishing-filter.txt", FilterLevel::Strict},
    {"Malware URL Blocklist", "https://malware-filter.gitlab.io/malware-filter/urlhaus-filter-online.txt",
     FilterLevel::Strict},
    {"CoinBlocker", "https://zerodot1.gitlab.io/CoinBlockerLists/list_browser.txt", FilterLevel::Strict},
    {"AdGuard Social Media", "https://filters.adtidy.org/extension/ublock/filters/4.txt", FilterLevel::Strict},
    {"Social Blocklist", "https://secure.fanboy.co.nz/fanboy-social.txt", FilterLevel::Strict},
    {"Ad Server Hosts", "https://pgl.yoyo.org/adservers/serverlist.php?hostformat=adblockplus&showintro=0&mimetype=plaintext",
     FilterLevel::Strict},
}};

std::string_view to_string(FilterLevel level) {
    switch (level) {
        case FilterLevel::Basic:
            return "Basic";
        case FilterLevel::Standard:
            return "Standard";
        case FilterLevel::Strict:
            return "Strict";
    }
    return "Standard";
}

std::optional<FilterLevel> filter_level_from_string(std::string_view text) {
    for (FilterLevel level : {FilterLevel::Basic, FilterLevel::Standard, FilterLevel::Strict}) {
        if (to_string(level) == text) return level;
    }
    return std::nullopt;
}

std::string sanitize_filename(std::string_view name) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::uint32_t code = c;
        std::size_t length = 1;
        if (c >= 0xf0 && i + 3 < name.size()) {
            code = ((c & 0x07u) << 18) | ((name[i + 1] & 0x3fu) << 12) | ((name[i + 2] & 0x3fu) << 6) | (name[i + 3] & 0x3fu);
            length = 4;
        } else if (c >= 0xe0 && i + 2 < name.size()) {
            code = ((c & 0x0fu) << 12) | ((name[i + 1] & 0x3fu) << 6) | (name[i + 2] & 0x3fu);
            length = 3;
        } else if (c >= 0xc0 && i + 1 < name.size()) {
            code = ((c & 0x1fu) << 6) | (name[i + 1] & 0x3fu);
            length = 2;
        }
        i += length;
        const auto wide = static_cast<wint_t>(code);
        const bool keep = code == '-' || (utf8 != nullptr ? iswalnum_l(wide, utf8) : std::isalnum(static_cast<int>(code)));
        append_utf8(out, keep ? static_cast<std::uint32_t>(utf8 != nullptr ? towlower_l(wide, utf8) : std::tolower(static_cast<int>(code))) : '_');
    }
    return out;
}

std::size_t count_rule_lines(std::string_view text) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        if (!line.empty() && line.front() != '!' && line.front() != '[') ++count;
        start = end + 1;
    }
    return count;
}

FilterListManager::FilterListManager(const std::filesystem::path& data_dir, ListFetcherFactory fetchers)
    : lists_dir(data_dir / "adblock" / "filter_lists"), fetchers_(std::move(fetchers)) {
    for (const CatalogueRow& row : FILTER_CATALOGUE) {
        sources.push_back({std::string(row.name), std::string(row.url), true, row.level});
    }
}

bool FilterListManager::selected(const FilterListSource& source) const {
    return source.enabled && static_cast<int>(source.level) <= static_cast<int>(level);
}

runtime::Task<Result<std::uint32_t>> FilterListManager::download_all(std::optional<runtime::OnceEvent> stop) {
    std::error_code ec;
    fs::create_directories(lists_dir, ec);
    if (ec) co_return AppError::other("Failed to create filter lists directory");
    auto fetcher = fetchers_ ? fetchers_(LIST_DOWNLOAD_TIMEOUT) : Result<std::unique_ptr<ListFetcher>>(AppError::other("no HTTP client"));
    if (!fetcher || !*fetcher) co_return AppError::other("Failed to create HTTP client");

    DirectoryLock lock(lists_dir);
    co_await lock.acquire();
    std::uint32_t written = 0;
    for (const FilterListSource& source : sources) {
        if (stop && stop->is_set()) break;
        if (!selected(source)) continue;
        if (co_await download_one(**fetcher, source)) ++written;
    }
    log.info("Filter list download complete",
             {{"downloaded", written}, {"total", FILTER_CATALOGUE.size()}, {"level", to_string(level)}});
    co_return written;
}

runtime::Task<bool> FilterListManager::download_one(ListFetcher& fetcher, const FilterListSource& source) {
    log.info("Downloading filter list", {{"name", source.name}, {"url", source.url}, {"level", to_string(source.level)}});
    // Lists arrive over HTTPS only: a plain-HTTP answer could be rewritten on the way.
    if (!source.url.starts_with("https://")) {
        log.warn("Failed to download filter list", {{"name", source.name}, {"error", "URL is not HTTPS"}});
        co_return false;
    }
    auto response = co_await fetcher.get(source.url);
    if (!response) {
        log.warn("Failed to download filter list", {{"name", source.name}, {"error", response.error().message()}});
        co_return false;
    }
    if (response->status < 200 || response->status > 299) {
        log.warn("Filter list download returned non-200 status", {{"name", source.name}, {"status", response->status}});
        co_return false;
    }
    const std::string text = decode_body(response->body, response->content_type);
    if (text.empty()) {
        log.warn("Filter list empty", {{"name", source.name}});
        co_return false;
    }
    const std::size_t rules = count_rule_lines(text);
    if (rules < MIN_RULES_PER_LIST) {
        log.warn("Filter list has too few rules, skipping", {{"name", source.name}, {"rules", rules}});
        co_return false;
    }
    const std::string stem = sanitize_filename(source.name);
    const fs::path temporary = lists_dir / (stem + ".tmp");
    const fs::path final_path = lists_dir / (stem + ".txt");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            log.warn("Failed to write filter list", {{"name", source.name}, {"error", errno_text()}});
            co_return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, final_path, ec);
    if (ec) {
        log.warn("Failed to rename filter list file", {{"name", source.name}, {"error", ec.message()}});
        std::error_code ignored;
        fs::remove(temporary, ignored);
        co_return false;
    }
    log.info("Filter list downloaded", {{"name", source.name}, {"rules", rules}});
    co_return true;
}

runtime::Task<Result<void>> FilterListManager::ensure_embedded_list() {
    std::error_code ec;
    fs::create_directories(lists_dir, ec);
    if (ec) co_return AppError::other("Failed to create filter lists directory");
    const fs::path path = lists_dir / kEmbeddedListFile;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) co_return Result<void>{};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(EMBEDDED_MINIMAL_LIST.data(), static_cast<std::streamsize>(EMBEDDED_MINIMAL_LIST.size()));
    out.close();
    if (!out) co_return AppError::other("Failed to write embedded filter list");
    log.info("Embedded minimal filter list saved to disk");
    co_return Result<void>{};
}

runtime::Task<bool> FilterListManager::has_lists_on_disk() {
    std::error_code ec;
    fs::directory_iterator it(lists_dir, ec);
    if (ec) co_return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) co_return false;
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("_") && name.ends_with(".txt")) co_return true;
    }
    co_return false;
}

}  // namespace pellora::adblock::lists
