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

// Longer selectors are refused; the longest in the published lists is under 5,000 bytes.
inline constexpr std::size_t kMaxSelectorBytes = 8192;

// Selectors end up inside a <style> element of every page, each as the prelude of a rule of its
// own. Refused: one that could close the element, open or close a block, end a statement, start an
// at-rule or open a comment, in any spelling (CSS escapes included), and one that is unbalanced.
bool is_safe_selector(std::string_view selector);

// A lone class or id ("##.ad", "###banner"): served by the class and id lookup, so the lookup by
// page URL leaves it out.
bool is_simple_selector(std::string_view selector);

}  // namespace pellora::adblock::engine
