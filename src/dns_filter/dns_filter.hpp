#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Answers DNS queries for blocked names locally instead of sending them into the tunnel.
// Runs on the packet-loop thread, so the sets use a plain reader-writer lock; only DNS packets touch it.
namespace pellora::dns_filter {

class DomainSet {
public:
    void insert(std::string domain);
    void erase(const std::string& domain);
    void clear();
    // The domain itself or any of its parents (a.b.c, b.c, c).
    bool contains_domain_or_parent(std::string_view domain) const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_set<std::string> domains_;
};

bool domain_or_parent_in_set(std::string_view domain, const DomainSet& set);

struct DnsFilter {
    std::shared_ptr<DomainSet> blocklist = std::make_shared<DomainSet>();
    std::shared_ptr<DomainSet> primary_allowlist = std::make_shared<DomainSet>();
    std::shared_ptr<DomainSet> secondary_allowlist = std::make_shared<DomainSet>();
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<std::uint64_t>> queries_total = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> queries_blocked = std::make_shared<std::atomic<std::uint64_t>>(0);

    bool should_block(std::string_view domain) const;
    // A reply packet to write back to the TUN device, or nothing: the packet goes on as usual.
    std::optional<std::vector<std::uint8_t>> process_packet(std::span<const std::uint8_t> packet) const;
};

}  // namespace pellora::dns_filter
