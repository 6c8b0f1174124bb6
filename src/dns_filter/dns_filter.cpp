#include "dns_filter/dns_filter.hpp"

#include "dns_filter/packet.hpp"
#include "logging/log.hpp"

#include <algorithm>
#include <mutex>

namespace pellora::dns_filter {
namespace {

const logging::Logger log{"dns_filter"};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

void DomainSet::insert(std::string domain) {
    std::unique_lock lock(mutex_);
    domains_.insert(std::move(domain));
}

void DomainSet::erase(const std::string& domain) {
    std::unique_lock lock(mutex_);
    domains_.erase(domain);
}

void DomainSet::clear() {
    std::unique_lock lock(mutex_);
    domains_.clear();
}

bool DomainSet::contains_domain_or_parent(std::string_view domain) const {
    std::shared_lock lock(mutex_);
    if (domains_.empty()) return false;
    std::string candidate(domain);
    if (domains_.contains(candidate)) return true;
    for (std::size_t dot = domain.find('.'); dot != std::string_view::npos; dot = domain.find('.', dot + 1)) {
        candidate.assign(domain.substr(dot + 1));
        if (domains_.contains(candidate)) return true;
    }
    return false;
}

bool domain_or_parent_in_set(std::string_view domain, const DomainSet& set) {
    return set.contains_domain_or_parent(domain);
}

bool DnsFilter::should_block(std::string_view domain) const {
    if (!enabled->load(std::memory_order_relaxed)) return false;
    const std::string name = lower(domain);
    if (domain_or_parent_in_set(name, *primary_allowlist)) return false;
    if (domain_or_parent_in_set(name, *secondary_allowlist)) return false;
    return domain_or_parent_in_set(name, *blocklist);
}

std::optional<std::vector<std::uint8_t>> DnsFilter::process_packet(std::span<const std::uint8_t> packet) const {
    if (!enabled->load(std::memory_order_relaxed)) return std::nullopt;
    const auto payload = dns_query_payload(packet);
    if (!payload) return std::nullopt;
    const auto query = parse_dns_query(*payload);
    if (!query) return std::nullopt;
    queries_total->fetch_add(1, std::memory_order_relaxed);
    if (!should_block(query->domain)) return std::nullopt;
    queries_blocked->fetch_add(1, std::memory_order_relaxed);
    log.debug("DNS query blocked", {{"domain", query->domain}});
    return wrap_dns_response_in_ip(packet, synthesize_blocked_response(*query));
}

}  // namespace pellora::dns_filter
