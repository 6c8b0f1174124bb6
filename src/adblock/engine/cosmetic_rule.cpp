#include "adblock/engine/cosmetic_rule.hpp"

#include <array>

namespace pellora::adblock::engine {

namespace {

// Pseudo-classes that only an extension's script can evaluate; a browser style sheet would
// reject the whole rule.
constexpr std::array<std::string_view, 30> kProceduralMarkers = {
    ":has(",           ":has-text(",        ":xpath(",         ":upward(",          ":remove(",
    ":style(",         ":matches-css(",     ":matches-css-before(", ":matches-css-after(",
    ":min-text-length(", ":watch-attr(",    ":others(",        ":matches-path(",    ":matches-attr(",
    ":matches-prop(",  ":matches-media(",   ":if(",            ":if-not(",          ":nth-ancestor(",
    ":-abp-",          ":contains(",        ":remove-attr(",   ":remove-class(",    ":shadow",
    ":spath(",         ":matches-property(", ":properties(",   ":not(:has",         "+js(",
    ":is-matches(",
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct CssEscape {
    char32_t code;
    std::size_t end;  // just past the escape
};

// The CSS escape whose backslash precedes `at`: up to six hex digits and one blank after them,
// else the one character. None for a backslash at the end or before a line break, which browsers
// read as a broken token.
std::optional<CssEscape> read_css_escape(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    if (!is_hex_digit(text[at])) {
        if (text[at] == '\n' || text[at] == '\r' || text[at] == '\f') return std::nullopt;
        return CssEscape{static_cast<unsigned char>(text[at]), at + 1};
    }
    char32_t code = 0;
    std::size_t end = at;
    while (end < text.size() && end - at < 6 && is_hex_digit(text[end])) {
        const char c = text[end++];
        code = code * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    return CssEscape{code, end};
}

// What ends the <style> element, opens or closes a block, ends a statement or starts an at-rule;
// also what a browser turns into U+FFFD, where parsers have differed.
bool is_structural(char32_t c) {
    return c == '<' || c == '{' || c == '}' || c == ';' || c == '@' || c == 0 || c > 0x10ffff ||
           (c >= 0xd800 && c <= 0xdfff);
}

}  // namespace

std::size_t find_cosmetic_marker(std::string_view line) {
    for (std::size_t i = line.find('#'); i != std::string_view::npos; i = line.find('#', i + 1)) {
        const std::string_view rest = line.substr(i);
        if (rest.starts_with("##") || rest.starts_with("#@#") || rest.starts_with("#?#") ||
            rest.starts_with("#$#") || rest.starts_with("#%#") || rest.starts_with("#@?#") ||
            rest.starts_with("#@$#") || rest.starts_with("#@%#") || rest.starts_with("#$?#") ||
            rest.starts_with("#@$?#")) {
            return i;
        }
    }
    // AdGuard HTML filters ("$$", "$@$") belong to no engine here; keep them off the network path.
    const std::size_t html = line.find("$$");
    if (html != std::string_view::npos) return html;
    const std::size_t html_exception = line.find("$@$");
    if (html_exception != std::string_view::npos) return html_exception;
    return std::string_view::npos;
}

std::optional<ParsedCosmeticRule> parse_cosmetic_rule(std::string_view line, std::size_t marker) {
    ParsedCosmeticRule rule;
    const std::string_view rest = line.substr(marker);
    std::size_t marker_length = 0;
    if (rest.starts_with("##")) {
        marker_length = 2;
    } else if (rest.starts_with("#@#")) {
        marker_length = 3;
        rule.exception = true;
    } else {
        return std::nullopt;
    }
    rule.selector = line.substr(marker + marker_length);
    while (!rule.selector.empty() && rule.selector.front() == ' ') rule.selector.remove_prefix(1);
    if (rule.selector.empty() || rule.selector.front() == '^' || rule.selector.starts_with("+js(")) return std::nullopt;
    for (std::string_view procedural : kProceduralMarkers) {
        if (rule.selector.find(procedural) != std::string_view::npos) return std::nullopt;
    }
    if (!is_safe_selector(rule.selector)) return std::nullopt;

    const std::string_view hosts = line.substr(0, marker);
    if (!hosts.empty() && !parse_domain_list(hosts, ',', rule.domains)) return std::nullopt;
    return rule;
}

bool is_safe_selector(std::string_view selector) {
    if (selector.empty() || selector.size() > kMaxSelectorBytes) return false;
    // '<' would end the <style> element: the HTML parser never sees CSS escapes, so it is refused
    // raw everywhere, strings included.
    if (selector.find_first_of("<{}") != std::string_view::npos) return false;
    if (selector.find("/*") != std::string_view::npos || selector.find("-->") != std::string_view::npos) return false;
    char stack[64];
    std::size_t depth = 0;
    char quote = 0;
    char32_t previous = 0;
    for (std::size_t i = 0; i < selector.size();) {
        const auto byte = static_cast<unsigned char>(selector[i]);
        if (byte < 0x20 ? byte != '\t' : byte == 0x7f) return false;
        char32_t decoded = byte;
        bool escaped = false;
        if (byte == '\\') {
            const std::optional<CssEscape> escape = read_css_escape(selector, i + 1);
            if (!escape) return false;
            decoded = escape->code;
            escaped = true;
            i = escape->end;
        } else {
            ++i;
        }
        // Inside a string ';' and '@' are text ([style*="a;b"], [href*="@"]); escaped, never.
        if (is_structural(decoded) && (escaped || quote == 0)) return false;
        if (previous == '/' && decoded == '*') return false;
        previous = decoded;
        if (escaped) continue;
        if (quote != 0) {
            if (byte == static_cast<unsigned char>(quote)) quote = 0;
            continue;
        }
        switch (byte) {
            case '"':
            case '\'':
                quote = static_cast<char>(byte);
                break;
            case '[':
            case '(':
                if (depth == sizeof stack) return false;
                stack[depth++] = static_cast<char>(byte);
                break;
            case ']':
                if (depth == 0 || stack[--depth] != '[') return false;
                break;
            case ')':
                if (depth == 0 || stack[--depth] != '(') return false;
                break;
            default:
                break;
        }
    }
    return quote == 0 && depth == 0;
}

bool is_simple_selector(std::string_view selector) {
    if (selector.size() < 2 || (selector.front() != '.' && selector.front() != '#')) return false;
    for (std::size_t i = 1; i < selector.size(); ++i) {
        const char c = selector[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || static_cast<unsigned char>(c) >= 0x80;
        if (!word) return false;
    }
    return true;
}

}  // namespace pellora::adblock::engine
