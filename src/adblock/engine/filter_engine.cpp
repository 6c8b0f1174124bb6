#include "adblock/engine/filter_engine.hpp"

#include "adblock/engine/hashing.hpp"
#include "adblock/engine/pattern.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace pellora::adblock::engine {

FilterEngine::FilterEngine() = default;
FilterEngine::~FilterEngine() = default;
FilterEngine::FilterEngine(FilterEngine&&) noexcept = default;
FilterEngine& FilterEngine::operator=(FilterEngine&&) noexcept = default;

namespace {

enum class DomainDecision { None, Include, Exclude };

// The most specific entry decides: the longest host suffix (or entity) that the list names.
DomainDecision decide(std::span<const DomainEntry> entries, const HostKeys& keys) {
    auto find = [&](std::uint64_t hash, bool entity) -> const DomainEntry* {
        auto it = std::lower_bound(entries.begin(), entries.end(), hash,
                                   [](const DomainEntry& e, std::uint64_t h) { return e.hash < h; });
        for (; it != entries.end() && it->hash == hash; ++it) {
            if (it->entity == entity) return &*it;
        }
        return nullptr;
    };
    const DomainEntry* best = nullptr;
    std::size_t best_cover = 0;
    for (std::size_t i = 0; i < keys.count; ++i) {
        if (const DomainEntry* entry = find(keys.hash[i], false)) {
            best = entry;
            best_cover = keys.host_length - keys.offset[i];
            break;
        }
    }
    for (std::size_t i = 0; i < keys.entity_count; ++i) {
        if (const DomainEntry* entry = find(keys.entity[i], true)) {
            if (best == nullptr || keys.entity_cover[i] > best_cover ||
                (keys.entity_cover[i] == best_cover && entry->exclude)) {
                best = entry;
            }
            break;
        }
    }
    if (best == nullptr) return DomainDecision::None;
    return best->exclude ? DomainDecision::Exclude : DomainDecision::Include;
}

// Whether `text` contains `needle`, searching first for the character at `offset`: URLs are full of
// '/', '.' and common letters, so starting from a rare character skips most false starts.
bool contains(std::string_view text, std::string_view needle, std::size_t offset) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    const char* at = text.data() + offset;
    const char* const last = text.data() + text.size() - (needle.size() - offset);  // last place for needle[offset]
    while (at <= last) {
        at = static_cast<const char*>(std::memchr(at, needle[offset], static_cast<std::size_t>(last - at) + 1));
        if (at == nullptr) return false;
        if (std::memcmp(at - offset, needle.data(), needle.size()) == 0) return true;
        ++at;
    }
    return false;
}

}  // namespace

bool FilterEngine::domains_allow(std::uint32_t begin, std::uint16_t length, bool include, const HostKeys& keys) const {
    if (length == 0) return true;
    switch (decide({domains_.data() + begin, length}, keys)) {
        case DomainDecision::Include:
            return true;
        case DomainDecision::Exclude:
            return false;
        case DomainDecision::None:
            return !include;
    }
    return false;
}

bool FilterEngine::rule_applies(const Rule& rule, const Request& request) const {
    if ((rule.token_mask & request.token_mask()) != rule.token_mask) return false;

    if ((rule.types & type_bit(request.type())) == 0) return false;
    if ((rule.flags & rule_flag::kThirdParty) && !request.third_party()) return false;
    if ((rule.flags & rule_flag::kFirstParty) && request.third_party()) return false;
    if (!domains_allow(rule.domains_begin, rule.domains_length, rule.domains_include, source_keys_for(rule, request))) {
        return false;
    }
    return pattern_matches(rule, request);
}

// The entity keys of a source cost a public suffix lookup. A one-label entity ("site.*") can only
// match a source that has that label, so when none of the rule's entities is a label of the
// source, its plain keys decide the same.
const HostKeys& FilterEngine::source_keys_for(const Rule& rule, const Request& request) const {
    const HostKeys& keys = request.source_keys();
    if (!(rule.flags & rule_flag::kEntityDomains)) return keys;
    if (keys.entities_ready || (rule.flags & rule_flag::kDottedEntity)) return request.source_entities();
    const std::span<const DomainEntry> entries(domains_.data() + rule.domains_begin, rule.domains_length);
    for (std::size_t i = 0; i < keys.label_count; ++i) {
        auto it = std::lower_bound(entries.begin(), entries.end(), keys.label[i],
                                   [](const DomainEntry& e, std::uint64_t h) { return e.hash < h; });
        for (; it != entries.end() && it->hash == keys.label[i]; ++it) {
            if (it->entity) return request.source_entities();
        }
    }
    return keys;
}

bool FilterEngine::pattern_matches(const Rule& rule, const Request& request) const {
    const bool match_case = (rule.flags & rule_flag::kMatchCase) != 0;
    const std::string_view text = match_case ? request.url() : request.lower_url();
    if (rule.regex != kNoRegex) {
        // Most URL regexes begin with a fixed "^https://host..." text; checking it first spares
        // RE2 the call for nearly every request.
        const std::string_view prefix = regex_prefixes_[rule.regex];
        if (!prefix.empty() && !text.starts_with(prefix)) return false;
        const std::string_view literal = regex_literals_[rule.regex];
        if (!literal.empty() && text.find(literal) == std::string_view::npos) return false;
        return re2::RE2::PartialMatch(request.url(), *regexes_[rule.regex]);
    }
    const std::string_view pattern(text_.data() + rule.pattern_begin, rule.pattern_length);
    const bool right = (rule.flags & rule_flag::kRightAnchor) != 0;
    if (rule.flags & rule_flag::kHostAnchor) {
        const HostKeys& keys = request.host_keys();
        // Most labels fail on the pattern's first character; test it before calling the matcher.
        const bool literal_first = !pattern.empty() && pattern[0] != '*' && pattern[0] != '^';
        for (std::size_t i = 0; i < keys.count; ++i) {
            const std::size_t start = request.host_begin() + keys.offset[i];
            if (literal_first && text[start] != pattern[0]) continue;
            if (glob_match(pattern, text, start, true, right)) return true;
        }
        return false;
    }
    if (rule.flags & rule_flag::kLeftAnchor) return glob_match(pattern, text, 0, true, right);
    if (rule.flags & rule_flag::kPlainPattern) return contains(text, pattern, rule.search_offset);
    return glob_match(pattern, text, 0, false, right);
}

const FilterEngine::Rule* FilterEngine::first_match(const Index& index, const Request& request) const {
    const HostKeys& keys = request.host_keys();
    const std::string_view host = request.host();
    for (std::size_t i = 0; i < keys.count; ++i) {
        for (std::uint32_t id : index.hosts.find(keys.hash[i])) {
            const Rule& rule = rules_[id];
            // The pattern is "host^"; comparing the host guards against a hash collision.
            const std::string_view rule_host(text_.data() + rule.pattern_begin, rule.pattern_length - 1);
            if (rule_host != host.substr(keys.offset[i])) continue;
            if ((rule.types & type_bit(request.type())) == 0) continue;
            if ((rule.flags & rule_flag::kThirdParty) && !request.third_party()) continue;
            if ((rule.flags & rule_flag::kFirstParty) && request.third_party()) continue;
            if (!domains_allow(rule.domains_begin, rule.domains_length, rule.domains_include, source_keys_for(rule, request))) {
                continue;
            }
            return &rule;
        }
    }
    for (std::uint64_t token : request.tokens()) {
        for (std::uint32_t id : index.tokens.find(token)) {
            if (rule_applies(rules_[id], request)) return &rules_[id];
        }
    }
    const HostKeys& source = request.source_keys();
    for (std::size_t i = 0; i < source.count; ++i) {
        for (std::uint32_t id : index.sources.find(source.hash[i])) {
            if (rule_applies(rules_[id], request)) return &rules_[id];
        }
    }
    // Entity rules ("site.*") are filed under their name's last label, so finding them needs no
    // public-suffix lookup; rule_applies then checks the real entity.
    for (std::size_t i = 0; i < source.label_count; ++i) {
        for (std::uint32_t id : index.sources.find(source.label[i])) {
            if (rule_applies(rules_[id], request)) return &rules_[id];
        }
    }
    for (std::uint32_t id : index.fallback) {
        if (rule_applies(rules_[id], request)) return &rules_[id];
    }
    if (index.fallback_regexes) {
        std::vector<int> hits;
        index.fallback_regexes->match(request.url(), hits);
        for (int position : hits) {
            const Rule& rule = rules_[index.fallback_regex_rules[static_cast<std::size_t>(position)]];
            if (rule_applies(rule, request)) return &rule;
        }
    }
    return nullptr;
}

NetworkMatch FilterEngine::match(const Request& request) const {
    NetworkMatch result;
    if (const Rule* rule = first_match(important_, request)) {
        result.matched = true;
        result.important = true;
        result.filter = text(rule->text_begin, rule->text_length);
        return result;
    }
    const Rule* block = first_match(blocking_, request);
    if (block == nullptr) return result;
    result.matched = true;
    result.filter = text(block->text_begin, block->text_length);
    if (const Rule* exception = first_match(exceptions_, request)) {
        result.exception = text(exception->text_begin, exception->text_length);
    }
    return result;
}

std::uint16_t FilterEngine::hide_exception_flags(const Request& page) const {
    std::uint16_t flags = 0;
    auto collect = [&](std::uint32_t id) {
        const Rule& rule = rules_[id];
        if ((flags | rule.flags) != flags && rule_applies(rule, page)) flags |= rule.flags;
    };
    const HostKeys& keys = page.host_keys();
    for (std::size_t i = 0; i < keys.count; ++i) {
        for (std::uint32_t id : hide_exceptions_.hosts.find(keys.hash[i])) collect(id);
    }
    for (std::uint64_t token : page.tokens()) {
        for (std::uint32_t id : hide_exceptions_.tokens.find(token)) collect(id);
    }
    const HostKeys& source = page.source_keys();
    for (std::size_t i = 0; i < source.count; ++i) {
        for (std::uint32_t id : hide_exceptions_.sources.find(source.hash[i])) collect(id);
    }
    for (std::size_t i = 0; i < source.label_count; ++i) {
        for (std::uint32_t id : hide_exceptions_.sources.find(source.label[i])) collect(id);
    }
    for (std::uint32_t id : hide_exceptions_.fallback) collect(id);
    return flags & rule_flag::kHideExceptions;
}

CosmeticFilters FilterEngine::cosmetic_filters(std::string_view page_url) const {
    CosmeticFilters result;
    Request page;
    if (!page.parse(page_url, page_url, "document")) return result;
    const std::uint16_t hide = hide_exception_flags(page);
    if (hide & rule_flag::kElemHide) return result;
    const HostKeys& keys = page.source_entities();  // the page is its own source

    // Exceptions for this page: selectors named by #@# rules of its host or entity.
    std::vector<std::uint64_t> disabled;
    auto collect_exceptions = [&](std::uint64_t key) {
        for (std::uint32_t id : specific_exceptions_.find(key)) {
            const CosmeticRule& rule = cosmetics_[id];
            if (domains_allow(rule.domains_begin, rule.domains_length, rule.domains_include, keys)) {
                disabled.push_back(rule.selector_hash);
            }
        }
    };
    for (std::size_t i = 0; i < keys.count; ++i) collect_exceptions(keys.hash[i]);
    for (std::size_t i = 0; i < keys.entity_count; ++i) collect_exceptions(keys.entity[i]);
    std::sort(disabled.begin(), disabled.end());
    auto allowed = [&](const CosmeticRule& rule) {
        return !std::binary_search(disabled.begin(), disabled.end(), rule.selector_hash) &&
               !std::binary_search(generic_exceptions_.begin(), generic_exceptions_.end(), rule.selector_hash);
    };

    std::vector<std::uint32_t> chosen;
    if (!(hide & rule_flag::kSpecificHide)) {
        auto collect_specific = [&](std::uint64_t key) {
            for (std::uint32_t id : specific_selectors_.find(key)) {
                const CosmeticRule& rule = cosmetics_[id];
                if (domains_allow(rule.domains_begin, rule.domains_length, rule.domains_include, keys) && allowed(rule)) {
                    chosen.push_back(id);
                }
            }
        };
        for (std::size_t i = 0; i < keys.count; ++i) collect_specific(keys.hash[i]);
        for (std::size_t i = 0; i < keys.entity_count; ++i) collect_specific(keys.entity[i]);
    }
    if (!(hide & rule_flag::kGenericHide)) {
        for (std::uint32_t id : generic_selectors_) {
            const CosmeticRule& rule = cosmetics_[id];
            if (domains_allow(rule.domains_begin, rule.domains_length, rule.domains_include, keys) && allowed(rule)) {
                chosen.push_back(id);
            }
        }
    }

    // The same selector may come from several rules; one copy is enough.
    std::sort(chosen.begin(), chosen.end(), [&](std::uint32_t a, std::uint32_t b) {
        return cosmetics_[a].selector_hash < cosmetics_[b].selector_hash;
    });
    chosen.erase(std::unique(chosen.begin(), chosen.end(),
                             [&](std::uint32_t a, std::uint32_t b) {
                                 return cosmetics_[a].selector_hash == cosmetics_[b].selector_hash;
                             }),
                 chosen.end());
    if (chosen.size() > kMaxSelectorsPerPage) {
        result.selectors_left_out = chosen.size() - kMaxSelectorsPerPage;
        chosen.resize(kMaxSelectorsPerPage);
    }
    result.hide_selectors.reserve(chosen.size());
    for (std::uint32_t id : chosen) {
        const CosmeticRule& rule = cosmetics_[id];
        result.hide_selectors.emplace_back(text(rule.selector_begin, rule.selector_length));
    }
    return result;
}

std::size_t FilterEngine::memory_bytes() const {
    std::size_t total = text_.capacity() + rules_.capacity() * sizeof(Rule) +
                        domains_.capacity() * sizeof(DomainEntry) + cosmetics_.capacity() * sizeof(CosmeticRule) +
                        generic_selectors_.capacity() * 4 + generic_exceptions_.capacity() * 8 +
                        specific_selectors_.memory_bytes() + specific_exceptions_.memory_bytes();
    for (const Index* index : {&important_, &blocking_, &exceptions_, &hide_exceptions_}) {
        total += index->hosts.memory_bytes() + index->tokens.memory_bytes() + index->sources.memory_bytes() +
                 index->fallback.capacity() * 4;
    }
    for (const auto& regex : regexes_) total += regex ? static_cast<std::size_t>(regex->ProgramSize()) * 16 : 0;
    return total;
}

}  // namespace pellora::adblock::engine

