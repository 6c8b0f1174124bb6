#include "tunnel/system_journal.hpp"

#include "logging/log.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pellora::tunnel {
namespace {

const logging::Logger log{"tunnel"};

// A journal holds a handful of entries and one resolv.conf; anything larger is not ours.
constexpr std::uintmax_t max_journal_bytes = 1 << 20;

constexpr std::array<std::pair<ChangeKind, std::string_view>, 5> kind_names{{
    {ChangeKind::RelayRoute, "relay_route"},
    {ChangeKind::Ipv6Block, "ipv6_block"},
    {ChangeKind::ResolvedLink, "resolved_link"},
    {ChangeKind::ResolvConf, "resolv_conf"},
    {ChangeKind::BackendSession, "backend_session"},
}};

std::string_view kind_name(ChangeKind kind) {
    for (const auto& [k, name] : kind_names) {
        if (k == kind) return name;
    }
    return "unknown";
}

std::optional<ChangeKind> kind_from(std::string_view name) {
    for (const auto& [k, n] : kind_names) {
        if (n == name) return k;
    }
    return std::nullopt;
}

nlohmann::json to_json(const SystemChange& change) {
    nlohmann::json entry{{"change", kind_name(change.kind)}, {"target", change.target}};
    if (change.kind == ChangeKind::ResolvConf) {
        entry["original"] = change.original ? nlohmann::json(*change.original) : nlohmann::json(nullptr);
        entry["written"] = change.written;
    }
    return entry;
}

std::optional<SystemChange> from_json(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto change = entry.find("change");
    const auto target = entry.find("target");
    if (change == entry.end() || !change->is_string() || target == entry.end() || !target->is_string()) {
        return std::nullopt;
    }
    const auto kind = kind_from(change->get_ref<const std::string&>());
    if (!kind) return std::nullopt;
    SystemChange read{*kind, target->get<std::string>(), std::nullopt, {}};
    if (const auto original = entry.find("original"); original != entry.end() && original->is_string()) {
        read.original = original->get<std::string>();
    }
    if (const auto written = entry.find("written"); written != entry.end() && written->is_string()) {
        read.written = written->get<std::string>();
    }
    return read;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::vector<SystemChange> SystemJournal::entries() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec) return {};
    if (size > max_journal_bytes) {
        log.warn("Ignoring an oversized system change journal", {{"path", file_.string()}});
        return {};
    }
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (!parsed.is_array()) {
        log.warn("Ignoring an unreadable system change journal", {{"path", file_.string()}});
        return {};
    }
    std::vector<SystemChange> changes;
    for (const auto& entry : parsed) {
        if (auto change = from_json(entry)) changes.push_back(std::move(*change));
    }
    return changes;
}

std::optional<SystemChange> SystemJournal::find(ChangeKind kind, std::string_view target) const {
    for (auto& change : entries()) {
        if (change.kind == kind && change.target == target) return change;
    }
    return std::nullopt;
}

Result<void> SystemJournal::record(const SystemChange& change) const {
    auto changes = entries();
    std::erase_if(changes, [&](const SystemChange& c) { return c.kind == change.kind && c.target == change.target; });
    changes.push_back(change);
    if (auto saved = save(changes); !saved) {
        return AppError::other("Cannot record a system change in " + file_.string() + ": " + saved.error().message());
    }
    return {};
}

void SystemJournal::forget(ChangeKind kind, std::string_view target) const {
    auto changes = entries();
    const auto removed =
        std::erase_if(changes, [&](const SystemChange& c) { return c.kind == kind && c.target == target; });
    if (removed == 0) return;
    if (changes.empty()) {
        clear();
    } else if (auto saved = save(changes); !saved) {
        log.warn("Failed to update the system change journal", {{"error", saved.error().message()}});
    }
}

void SystemJournal::clear() const {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

Result<void> SystemJournal::save(const std::vector<SystemChange>& changes) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& change : changes) list.push_back(to_json(change));
    const std::string content = list.dump(2);

    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return AppError::other(ec.message());
    ::chmod(file_.parent_path().c_str(), 0700);
    const auto temporary = file_.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return AppError::other(errno_text());
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), file_.c_str()) != 0) return AppError::other(errno_text());
    return {};
}

}  // namespace pellora::tunnel
