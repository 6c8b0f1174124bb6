#include "adblock/engine/domains.hpp"

#include <libpsl.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace pellora::adblock::engine {

const PublicSuffixList& PublicSuffixList::instance() {
    static const PublicSuffixList list;
    return list;
}

// The newest of the built-in list and the system's copy; the context is only ever read, which
// libpsl allows from any number of threads.
PublicSuffixList::PublicSuffixList() : context_(psl_latest(nullptr)) {
    if (context_ == nullptr) context_ = psl_builtin();
}

bool is_ip_address(std::string_view host) {
    if (host.empty() || host.size() > 64) return false;
    if (host.front() == '[') return true;
    char buffer[65];
    std::memcpy(buffer, host.data(), host.size());
    buffer[host.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET, buffer, address) == 1;
}

std::string_view PublicSuffixList::registrable_domain(std::string_view host) const {
    if (host.empty() || context_ == nullptr || is_ip_address(host)) return host;
    char buffer[256];
    if (host.size() >= sizeof buffer) return host;
    std::memcpy(buffer, host.data(), host.size());
    buffer[host.size()] = '\0';
    const char* domain = psl_registrable_domain(context_, buffer);
    if (domain == nullptr) return host;
    return host.substr(static_cast<std::size_t>(domain - buffer));
}

std::size_t PublicSuffixList::suffix_length(std::string_view host) const {
    if (host.empty() || context_ == nullptr || is_ip_address(host)) return 0;
    char buffer[256];
    if (host.size() >= sizeof buffer) return 0;
    std::memcpy(buffer, host.data(), host.size());
    buffer[host.size()] = '\0';
    const char* suffix = psl_unregistrable_domain(context_, buffer);
    if (suffix == nullptr) return 0;
    return host.size() - static_cast<std::size_t>(suffix - buffer);
}

std::size_t label_starts(std::string_view host, std::size_t* out, std::size_t out_capacity) {
    std::size_t count = 0;
    if (host.empty() || out_capacity == 0) return 0;
    out[count++] = 0;
    for (std::size_t i = 0; i + 1 < host.size() && count < out_capacity; ++i) {
        if (host[i] == '.') out[count++] = i + 1;
    }
    return count;
}

}  // namespace pellora::adblock::engine
