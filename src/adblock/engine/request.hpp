#pragma once

#include "adblock/engine/request_type.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::adblock::engine {

// Hash keys of a host name: every suffix that starts at a label, longest first, and the same for
// the part in front of the public suffix ("www.google" and "google" for www.google.co.uk), which
// is what entity rules ("google.*") are filed under.
struct HostKeys {
    static constexpr std::size_t kMaxLabels = 16;

    // Suffix and label keys; no public-suffix lookup.
    void assign(std::string_view host);
    // Entity keys and the registrable domain: needs the public suffix list, so only on demand.
    void add_entities(std::string_view host);

    std::size_t count = 0;
    // Only the first `count` (or `entity_count`) entries are ever read; left uninitialised so that
    // building a request costs no memset.
    std::array<std::uint64_t, kMaxLabels> hash;
    std::array<std::uint16_t, kMaxLabels> offset;  // where the suffix begins in the host
    std::size_t entity_count = 0;
    std::array<std::uint64_t, kMaxLabels> entity;
    std::array<std::uint16_t, kMaxLabels> entity_cover;  // characters an entity match accounts for
    std::size_t label_count = 0;
    std::array<std::uint64_t, kMaxLabels> label;  // entity_hash of each single label
    bool entities_ready = false;
    std::uint16_t host_length = 0;
    std::uint16_t registrable_length = 0;  // the registrable domain is the host's last this-many bytes
};

// A request as the matcher sees it: the URL lower-cased once, its host, its tokens and the keys
// of both hosts, all computed up front and without allocation for URLs up to kInlineUrl bytes.
// Keeps views into the caller's texts, which must outlive it.
class Request {
public:
    static constexpr std::size_t kInlineUrl = 4096;
    static constexpr std::size_t kMaxTokens = 192;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // False when the URL has no scheme://host form; such a request is never blocked.
    bool parse(std::string_view url, std::string_view source_url, std::string_view type);

    std::string_view url() const { return url_; }
    std::string_view lower_url() const { return lower_; }
    std::size_t host_begin() const { return host_begin_; }
    std::size_t host_end() const { return host_end_; }
    std::string_view host() const { return lower_.substr(host_begin_, host_end_ - host_begin_); }
    std::string_view source_host() const { return source_host_; }
    RequestType type() const { return type_; }
    // Decided on first use: most requests never meet a rule that asks, and the public suffix
    // lookup it needs is the dearest step of building a request.
    bool third_party() const {
        if (party_ < 0) party_ = compute_third_party() ? 1 : 0;
        return party_ == 1;
    }
    const HostKeys& host_keys() const { return host_keys_; }
    const HostKeys& source_keys() const { return source_keys_; }
    // The source keys with their entity part filled in.
    const HostKeys& source_entities() const {
        if (!source_keys_.entities_ready) source_keys_.add_entities(source_host_);
        return source_keys_;
    }
    std::uint32_t token_mask() const { return token_mask_; }
    std::span<const std::uint64_t> tokens() const {
        return token_count_ <= kMaxTokens ? std::span<const std::uint64_t>(tokens_.data(), token_count_)
                                          : std::span<const std::uint64_t>(heap_tokens_);
    }

private:
    // Writes the lower-case URL to `lower` and collects its tokens in the same walk.
    void lower_and_tokenize(std::string_view url, char* lower);
    void spill_token(std::uint64_t token);
    bool compute_third_party() const;

    std::string_view url_;
    std::string_view lower_;
    std::size_t host_begin_ = 0;
    std::size_t host_end_ = 0;
    std::string_view source_host_;
    RequestType type_ = RequestType::Other;
    mutable int party_ = -1;
    HostKeys host_keys_;
    mutable HostKeys source_keys_;
    std::size_t token_count_ = 0;
    std::uint32_t token_mask_ = 0;
    std::array<std::uint64_t, kMaxTokens> tokens_;
    std::string heap_url_;                   // only for URLs longer than the inline buffer
    std::vector<std::uint64_t> heap_tokens_;  // only for URLs with more than kMaxTokens tokens
    char source_buffer_[256];
    char url_buffer_[kInlineUrl];
};

// Finds the host in a lower-case "scheme://[user@]host[:port]/..." text.
bool locate_host(std::string_view lower_url, std::size_t& host_begin, std::size_t& host_end);

}  // namespace pellora::adblock::engine
