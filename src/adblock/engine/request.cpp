#include "adblock/engine/request.hpp"

#include "adblock/engine/domains.hpp"
#include "adblock/engine/hashing.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pellora::adblock::engine {

namespace {

// Lower-casing and token scanning by table: building a request walks every byte of the URL once.
struct CharTables {
    std::array<char, 256> lower{};
    std::array<bool, 256> token{};
};

constexpr CharTables make_char_tables() {
    CharTables tables;
    for (std::size_t c = 0; c < 256; ++c) {
        tables.lower[c] = to_lower_ascii(static_cast<char>(c));
        tables.token[c] = is_token_char(static_cast<unsigned char>(c));
    }
    return tables;
}

constexpr CharTables kChars = make_char_tables();

// The authority of a URL ends at its first '/', '?' or '#' after "://"; lower-casing past that is
// wasted on a source URL, of which only the host is used.
std::size_t authority_extent(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return url.size();
    for (std::size_t i = scheme_end + 3; i < url.size(); ++i) {
        if (url[i] == '/' || url[i] == '?' || url[i] == '#') return i;
    }
    return url.size();
}

constexpr bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool locate_host(std::string_view lower_url, std::size_t& host_begin, std::size_t& host_end) {
    const std::size_t scheme_end = lower_url.find("://");
    if (scheme_end == 0 || scheme_end == std::string_view::npos || lower_url[0] < 'a' || lower_url[0] > 'z') return false;
    for (std::size_t i = 0; i < scheme_end; ++i) {
        if (!is_scheme_char(lower_url[i])) return false;
    }
    // One walk over the authority finds its end and its last '@'; the host never reaches past it.
    const std::size_t authority_begin = scheme_end + 3;
    std::size_t begin = authority_begin;
    std::size_t authority_end = authority_begin;
    for (; authority_end < lower_url.size(); ++authority_end) {
        const char c = lower_url[authority_end];
        if (c == '/' || c == '?' || c == '#') break;
        if (c == '@') begin = authority_end + 1;
    }
    const std::string_view authority = lower_url.substr(0, authority_end);
    std::size_t end = authority_end;
    if (begin < end && lower_url[begin] == '[') {
        const std::size_t close = authority.find(']', begin);
        if (close == std::string_view::npos) return false;
        end = close + 1;
    } else {
        const std::size_t colon = authority.find(':', begin);
        if (colon != std::string_view::npos) end = colon;
    }
    if (begin == end) return false;
    host_begin = begin;
    host_end = end;
    return true;
}

void HostKeys::assign(std::string_view host) {
    count = 0;
    entity_count = 0;
    label_count = 0;
    entities_ready = false;
    host_length = static_cast<std::uint16_t>(std::min<std::size_t>(host.size(), 0xffff));
    registrable_length = host_length;
    std::size_t starts[kMaxLabels];
    const std::size_t labels = label_starts(host, starts, kMaxLabels);
    for (std::size_t i = 0; i < labels; ++i) {
        hash[count] = hash_text(host.substr(starts[i]));
        offset[count] = static_cast<std::uint16_t>(starts[i]);
        ++count;
        const std::size_t end = i + 1 < labels ? starts[i + 1] - 1 : host.size();
        label[label_count++] = entity_hash(host.substr(starts[i], end - starts[i]));
    }
}

void HostKeys::add_entities(std::string_view host) {
    entities_ready = true;
    const std::size_t suffix = PublicSuffixList::instance().suffix_length(host);
    if (suffix == 0 || suffix + 1 >= host.size()) return;
    const std::size_t dot = host.size() - suffix - 1;
    const std::size_t previous = host.rfind('.', dot - 1);
    registrable_length = static_cast<std::uint16_t>(host.size() - (previous == std::string_view::npos ? 0 : previous + 1));
    const std::string_view name = host.substr(0, dot);
    for (std::size_t i = 0; i < count && offset[i] < name.size(); ++i) {
        entity[entity_count] = entity_hash(name.substr(offset[i]));
        entity_cover[entity_count] = static_cast<std::uint16_t>(host.size() - offset[i]);
        ++entity_count;
    }
}

bool Request::parse(std::string_view url, std::string_view source_url, std::string_view type) {
    url_ = url;
    char* lower = url_buffer_;
    if (url.size() > kInlineUrl) {
        heap_url_.resize(url.size());
        lower = heap_url_.data();
    }
    lower_and_tokenize(url, lower);
    lower_ = std::string_view(lower, url.size());
    if (!locate_host(lower_, host_begin_, host_end_)) return false;
    type_ = request_type_from_text(type);
    host_keys_.assign(host());

    source_host_ = {};
    std::size_t source_begin = 0;
    std::size_t source_end = 0;
    // Only the host of the source matters; lower-case just that part.
    char scratch[1024];
    const std::string_view source_head = source_url.substr(0, std::min(source_url.size(), sizeof scratch));
    const std::size_t prefix = authority_extent(source_head);
    for (std::size_t i = 0; i < prefix; ++i) scratch[i] = kChars.lower[static_cast<unsigned char>(source_head[i])];
    if (locate_host(std::string_view(scratch, prefix), source_begin, source_end) &&
        source_end - source_begin <= sizeof source_buffer_) {
        std::memcpy(source_buffer_, scratch + source_begin, source_end - source_begin);
        source_host_ = std::string_view(source_buffer_, source_end - source_begin);
    }
    source_keys_.assign(source_host_);

    party_ = -1;
    return true;
}

bool Request::compute_third_party() const {
    // Without a source there is no party to differ from: such a request counts as first-party.
    if (source_host_.empty()) return false;
    if (source_host_ == host()) return false;
    // Registrable domains end with the host's last two labels; when those differ, so do the
    // domains, and the public suffix list need not be asked.
    auto last_two = [](std::string_view h) {
        const std::size_t last = h.rfind('.');
        if (last == std::string_view::npos || last == 0) return h;
        const std::size_t before = h.rfind('.', last - 1);
        return before == std::string_view::npos ? h : h.substr(before + 1);
    };
    if (last_two(source_host_) != last_two(host())) return true;
    const HostKeys& source = source_entities();
    const std::string_view source_domain = source_host_.substr(source_host_.size() - source.registrable_length);
    return PublicSuffixList::instance().registrable_domain(host()) != source_domain;
}

void Request::lower_and_tokenize(std::string_view url, char* lower) {
    token_count_ = 0;
    heap_tokens_.clear();
    std::uint32_t mask = 0;
    auto push = [&](std::uint64_t token) {
        mask |= token_bit(token);
        if (token_count_ < kMaxTokens) {
            tokens_[token_count_++] = token;
        } else {
            spill_token(token);
        }
    };
    std::uint64_t h = kHashSeed;
    std::size_t length = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const char l = kChars.lower[c];
        lower[i] = l;
        if (kChars.token[c]) {
            h = hash_step(h, static_cast<unsigned char>(l));
            ++length;
            continue;
        }
        if (length > 0) push(h);
        h = kHashSeed;
        length = 0;
    }
    if (length > 0) push(h);
    token_mask_ = mask;
}

// A rare giant URL: every token still counts, or a rule filed under a late one is missed.
void Request::spill_token(std::uint64_t token) {
    if (heap_tokens_.empty()) heap_tokens_.assign(tokens_.begin(), tokens_.end());
    heap_tokens_.push_back(token);
    ++token_count_;
}

}  // namespace pellora::adblock::engine
