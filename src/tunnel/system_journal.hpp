#pragma once

#include "errors/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A root-owned record of every system change a connection makes, written before the change, so
// that the next start can undo what a crash or kill -9 left behind.
namespace pellora::tunnel {

enum class ChangeKind { RelayRoute, Ipv6Block, ResolvedLink, ResolvConf, BackendSession };

struct SystemChange {
    ChangeKind kind = ChangeKind::RelayRoute;
    std::string target;                   // route, device, file path or session id
    std::optional<std::string> original;  // ResolvConf: the content before; absent when there was no file
    std::string written;                  // ResolvConf: the content we wrote
    bool operator==(const SystemChange&) const = default;
};

// State lives on disk only, so every operation reads the file afresh; one writer at a time (the
// tunnel manager under its lock, or start-up before any command runs).
class SystemJournal {
public:
    explicit SystemJournal(std::filesystem::path file) : file_(std::move(file)) {}

    // Adds the change, replacing one of the same kind and target; the file is replaced atomically.
    Result<void> record(const SystemChange& change) const;
    void forget(ChangeKind kind, std::string_view target) const;
    // An unreadable, oversized or garbled journal reads as empty, with a warning.
    std::vector<SystemChange> entries() const;
    std::optional<SystemChange> find(ChangeKind kind, std::string_view target) const;
    void clear() const;

private:
    Result<void> save(const std::vector<SystemChange>& changes) const;

    std::filesystem::path file_;
};

}  // namespace pellora::tunnel
