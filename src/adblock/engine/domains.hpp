#pragma once

#include <cstdint>
#include <string_view>

struct psl_ctx_st;

namespace pellora::adblock::engine {

// The public suffix list, loaded once per process and never changed afterwards.
class PublicSuffixList {
public:
    static const PublicSuffixList& instance();

    // "www.example.co.uk" → "example.co.uk"; an IP address or a bare suffix is its own domain.
    // The result is a view into `host`, which must be lower-case.
    std::string_view registrable_domain(std::string_view host) const;
    // Length of the public suffix at the end of `host` ("co.uk" → 5); 0 when there is none.
    std::size_t suffix_length(std::string_view host) const;

private:
    PublicSuffixList();
    const psl_ctx_st* context_;
};

// Offsets at which the labels of `host` begin, longest suffix first: "a.b.c" → 0, 2, 4.
// Returns how many were written (at most out_capacity).
std::size_t label_starts(std::string_view host, std::size_t* out, std::size_t out_capacity);

bool is_ip_address(std::string_view host);

}  // namespace pellora::adblock::engine
