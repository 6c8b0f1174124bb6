// Arbitrary filter text: parsing and compiling must never crash, and every selector the engine
// hands out must have passed validation and be unable to turn its rule into anything else.
#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/engine/filter_engine.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pellora::adblock::engine;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Checked here on its own terms rather than by asking the validator again. A selector is injected
// as "<style>sel { display: none !important; }</style>", one rule per selector, and the rule must
// stay a complete style rule and nothing else: no '<' in any spelling (escapes do not exist for the
// HTML parser), no block opened or closed, no statement ended, no at-rule, no comment, no bracket
// or string left open. The selector is read as CSS reads it: escapes decoded, strings as one token.
bool can_leave_its_rule(std::string_view selector) {
    if (selector.find_first_of(std::string_view("<{}\0\n\r\f", 7)) != std::string_view::npos) return true;
    std::string decoded;     // the selector's characters after escapes
    std::string structure;   // per decoded character: 'e' escaped, 's' in a string, 'c' plain
    char quote = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (c == '\\') {
            if (++i == selector.size()) return true;  // would escape the blank before "{"
            if (!is_hex(selector[i])) {
                decoded += selector[i];
                structure += 'e';
                continue;
            }
            unsigned long code = 0;
            std::size_t digits = 0;
            for (; digits < 6 && i < selector.size() && is_hex(selector[i]); ++digits, ++i) {
                code = code * 16 + std::stoul(std::string(1, selector[i]), nullptr, 16);
            }
            if (i < selector.size() && selector[i] != ' ' && selector[i] != '\t') --i;
            decoded += code < 0x80 ? static_cast<char>(code) : '\x80';
            if (code == 0 || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) decoded.back() = '\0';
            structure += 'e';
            continue;
        }
        decoded += c;
        structure += quote != 0 ? 's' : 'c';
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        }
    }
    if (quote != 0) return true;
    int brackets = 0;
    int parentheses = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const char c = decoded[i];
        const bool plain = structure[i] == 'c';
        if (std::string_view("<{}", 3).find(c) != std::string_view::npos || c == '\0') return true;
        if ((c == ';' || c == '@') && structure[i] != 's') return true;
        if (c == '*' && i > 0 && decoded[i - 1] == '/') return true;
        // "-->" is a token only when unescaped; "--\>" reads as an identifier.
        if (structure.compare(i, 3, "ccc") == 0 && decoded.compare(i, 3, "-->") == 0) return true;
        if (!plain) continue;
        brackets += (c == '[') - (c == ']');
        parentheses += (c == '(') - (c == ')');
        if (brackets < 0 || parentheses < 0) return true;
    }
    return brackets != 0 || parentheses != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FilterSet set;
    set.add_filters(text);
    const FilterEngine engine = std::move(set).compile();
    Request request;
    if (request.parse("https://ads.example.com/banner/ad.js?x=1", "https://news.example.co.uk/", "script")) {
        (void)engine.match(request);
    }
    for (const std::string& selector : engine.cosmetic_filters("https://www.example.com/page").hide_selectors) {
        if (!is_safe_selector(selector) || can_leave_its_rule(selector)) std::abort();
    }
    return 0;
}
