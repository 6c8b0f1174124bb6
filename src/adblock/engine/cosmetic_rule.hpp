#pragma once

#include "adblock/engine/network_rule.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace pellora::adblock::engine {

struct ParsedCosmeticRule {
    std::string_view selector;
    std::vector<DomainEntry> domains;  // empty: generic
    bool exception = false;            // #@#
};

// Where a cosmetic marker (##, #@#, #?#, #$#, ...) begins in the line; npos for a network rule.
std::size_t find_cosmetic_marker(std::string_view line);

// Parses a line holding a cosmetic marker. Procedural, scriptlet, style and HTML-filter rules,
// and selectors that fail validation, give nothing.
std::optional<ParsedCosmeticRule> parse_cosmetic_rule(std::string_view line, std::size_t marker);

// Selectors end up inside a <style> element of every page: one that could close the element or
// open a comment, or that is unbalanced (which voids the whole style sheet), is refused.
bool is_safe_selector(std::string_view selector);

// A lone class or id ("##.ad", "###banner"): served by the class and id lookup, so the lookup by
// page URL leaves it out.
bool is_simple_selector(std::string_view selector);

}  // namespace pellora::adblock::engine
