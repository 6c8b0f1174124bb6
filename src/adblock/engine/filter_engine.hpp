#pragma once

#include "adblock/engine/flat_index.hpp"
#include "adblock/engine/network_rule.hpp"
#include "adblock/engine/regex_set.hpp"
#include "adblock/engine/request.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace pellora::adblock::engine {

// The outcome of network matching. `filter` names the blocking rule that matched (if any),
// `exception` the exception rule that lifted it; an important rule is never lifted.
struct NetworkMatch {
    bool matched = false;
    bool important = false;
    std::string_view filter;
    std::string_view exception;

    bool blocked() const { return matched && exception.empty(); }
};

// A page gets at most this many hiding selectors; the published lists give a page a few thousand.
inline constexpr std::size_t kMaxSelectorsPerPage = 20'000;
// A filter list larger than this is neither downloaded nor read; the largest published one is 2 MB.
inline constexpr std::size_t kMaxFilterListBytes = 32 << 20;

struct CosmeticFilters {
    std::vector<std::string> hide_selectors;
    std::string injected_script;  // no script resources are loaded, so always empty
    std::size_t selectors_left_out = 0;  // past kMaxSelectorsPerPage
};

struct EngineStatistics {
    std::size_t network_rules = 0;
    std::size_t host_rules = 0;
    std::size_t fallback_rules = 0;  // rules without an index token, tried for every request
    std::size_t cosmetic_rules = 0;
    std::size_t dropped_lines = 0;
    std::size_t oversized_selectors = 0;  // dropped for passing kMaxSelectorBytes
};

class FilterEngine;

// Lines of filter text collected for one compile. Keeps every rule's text so that a match can
// name the rule.
class FilterSet {
public:
    void add_filter(std::string_view line);
    // Splits at line feeds and drops a carriage return before each.
    void add_filters(std::string_view text);
    std::size_t line_count() const { return lines_.size(); }

    // Parses and indexes everything; the set is consumed.
    FilterEngine compile() &&;

private:
    friend class FilterEngine;
    std::string text_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lines_;  // offset, length into text_
};

// An immutable compiled engine: safe to query from any number of threads at once.
class FilterEngine {
public:
    FilterEngine();  // matches nothing
    ~FilterEngine();
    FilterEngine(FilterEngine&&) noexcept;
    FilterEngine& operator=(FilterEngine&&) noexcept;

    NetworkMatch match(const Request& request) const;
    CosmeticFilters cosmetic_filters(std::string_view page_url) const;

    const EngineStatistics& statistics() const { return statistics_; }
    std::size_t memory_bytes() const;

private:
    friend class FilterSet;
    friend class EngineBuilder;

    // 32 bytes: a hundred thousand of these make up a good part of the engine.
    struct Rule {
        std::uint32_t token_mask = 0;  // token_bit of every whole token of the pattern
        std::uint32_t text_begin = 0;
        std::uint32_t pattern_begin = 0;
        std::uint32_t domains_begin = 0;
        std::uint16_t text_length = 0;
        std::uint16_t pattern_length = 0;
        std::uint16_t domains_length = 0;
        std::uint16_t types = 0;
        std::uint16_t flags = 0;
        std::uint16_t regex = kNoRegex;
        bool domains_include = false;  // the list names at least one domain to include
        std::uint8_t search_offset = 0;  // kPlainPattern: the pattern's rarest URL character, searched first
    };
    static_assert(sizeof(Rule) == 32);
    static constexpr std::uint16_t kNoRegex = 0xffff;
    static constexpr std::size_t kMaxField = 0xffff;

    struct Index {
        FlatIndex hosts;
        FlatIndex tokens;
        FlatIndex sources;  // rules without a token that apply only on the sites they name
        std::vector<std::uint32_t> fallback;
        // Token-less regex rules, tried in one pass over the URL; the rule of each set position.
        std::unique_ptr<RegexSet> fallback_regexes;
        std::vector<std::uint32_t> fallback_regex_rules;
    };

    struct CosmeticRule {
        std::uint32_t selector_begin = 0;
        std::uint32_t selector_length = 0;
        std::uint32_t domains_begin = 0;
        std::uint16_t domains_length = 0;
        bool domains_include = false;
        std::uint64_t selector_hash = 0;
    };

    const Rule* first_match(const Index& index, const Request& request) const;
    std::uint16_t hide_exception_flags(const Request& page) const;
    bool rule_applies(const Rule& rule, const Request& request) const;
    const HostKeys& source_keys_for(const Rule& rule, const Request& request) const;
    bool pattern_matches(const Rule& rule, const Request& request) const;
    bool domains_allow(std::uint32_t begin, std::uint16_t length, bool include, const HostKeys& keys) const;
    std::string_view text(std::uint32_t begin, std::uint32_t length) const { return {text_.data() + begin, length}; }

    std::string text_;  // rule texts, patterns and selectors; everything else points into it
    std::vector<Rule> rules_;
    std::vector<DomainEntry> domains_;
    std::vector<std::unique_ptr<re2::RE2>> regexes_;
    std::vector<std::string> regex_prefixes_;  // literal text every match starts with (lower-case unless match-case)
    std::vector<std::string> regex_literals_;  // literal text every match contains (likewise)
    Index important_;
    Index blocking_;
    Index exceptions_;
    Index hide_exceptions_;

    std::vector<CosmeticRule> cosmetics_;
    std::vector<std::uint32_t> generic_selectors_;  // complex generic selectors, served for every page
    FlatIndex specific_selectors_;                  // host or entity key → cosmetic rule
    FlatIndex specific_exceptions_;                 // host or entity key → cosmetic rule (#@#)
    std::vector<std::uint64_t> generic_exceptions_;  // sorted selector hashes disabled everywhere

    EngineStatistics statistics_;
};

}  // namespace pellora::adblock::engine
