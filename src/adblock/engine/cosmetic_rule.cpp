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
    if (selector.empty()) return false;
    if (selector.find("/*") != std::string_view::npos) return false;
    // Refused in every spelling: a backslash escapes these for CSS, but the HTML parser that ends the
    // <style> element never sees CSS escapes, and a NUL or newline ends the rule in some parsers.
    constexpr std::string_view kNever("<{}\n\r\f\0", 7);
    if (selector.find_first_of(kNever) != std::string_view::npos) return false;
    char stack[64];
    std::size_t depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (c == '\\') {
            if (++i >= selector.size()) return false;
            continue;
        }
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        switch (c) {
            case '"':
            case '\'':
                quote = c;
                break;
            case '[':
            case '(':
                if (depth == sizeof stack) return false;
                stack[depth++] = c;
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
