#include "adblock/engine/regex_analysis.hpp"

#include "adblock/engine/hashing.hpp"

namespace pellora::adblock::engine {

namespace {

constexpr bool is_regex_literal_boundary(char c) {
    // Characters that stand for themselves in a regex and are never part of a URL token.
    return c == '/' || c == '-' || c == '=' || c == '&' || c == ':' || c == '_' || c == ',' || c == ';' ||
           c == '@' || c == '!' || c == '~' || c == '\'' || c == '"' || c == '#';
}

constexpr bool is_quantifier(char c) { return c == '?' || c == '*' || c == '{' || c == '+'; }

}  // namespace

bool has_top_level_alternation(std::string_view regex) {
    int depth = 0;
    for (std::size_t i = 0; i < regex.size(); ++i) {
        if (regex[i] == '\\') {
            ++i;
        } else if (regex[i] == '[') {
            while (i < regex.size() && regex[i] != ']') i += regex[i] == '\\' ? 2 : 1;
        } else if (regex[i] == '(') {
            ++depth;
        } else if (regex[i] == ')') {
            --depth;
        } else if (regex[i] == '|' && depth == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string_view> regex_token_runs(std::string_view regex) {
    std::vector<std::string_view> out;
    if (has_top_level_alternation(regex)) return out;
    // Boundary state: true when the previous element is a literal separator or the start anchor.
    bool bounded = false;
    std::size_t i = 0;
    int depth = 0;
    while (i < regex.size()) {
        const char c = regex[i];
        if (depth > 0 || c == '(' || c == ')') {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            if (c == '\\') ++i;
            ++i;
            bounded = false;
            continue;
        }
        if (i == 0 && c == '^') {
            bounded = true;
            ++i;
            continue;
        }
        if (c == '[') {
            // A character class stands for one unknown character: no token crosses it.
            ++i;
            while (i < regex.size() && regex[i] != ']') i += regex[i] == '\\' ? 2 : 1;
            ++i;
            bounded = false;
            continue;
        }
        if (c == '\\' && i + 1 < regex.size()) {
            const char escaped = regex[i + 1];
            const bool literal = !is_token_char(static_cast<unsigned char>(escaped)) &&
                                 !(escaped >= 'A' && escaped <= 'Z') && escaped != 'd' && escaped != 'w';
            i += 2;
            bounded = literal && (i >= regex.size() || !is_quantifier(regex[i]));
            continue;
        }
        if (is_token_char(static_cast<unsigned char>(c))) {
            const std::size_t begin = i;
            while (i < regex.size() && is_token_char(static_cast<unsigned char>(regex[i]))) ++i;
            const bool left_ok = bounded;
            bool right_ok = false;
            if (i == regex.size()) {
                right_ok = false;
            } else if (regex[i] == '$' && i + 1 == regex.size()) {
                right_ok = true;
            } else if (regex[i] == '\\' && i + 1 < regex.size()) {
                const char escaped = regex[i + 1];
                right_ok = !is_token_char(static_cast<unsigned char>(escaped)) && !(escaped >= 'A' && escaped <= 'Z') &&
                           (i + 2 >= regex.size() || !is_quantifier(regex[i + 2]));
            } else if (is_regex_literal_boundary(regex[i])) {
                right_ok = i + 1 >= regex.size() || !is_quantifier(regex[i + 1]);
            }
            if (left_ok && right_ok) out.push_back(regex.substr(begin, i - begin));
            bounded = false;
            continue;
        }
        bounded = is_regex_literal_boundary(c) && (i + 1 >= regex.size() || !is_quantifier(regex[i + 1]));
        ++i;
    }
    return out;
}

// The literal text an anchored regex ("^https:\\/\\/ads\\.") must start with; empty when unknown.
std::string regex_literal_prefix(std::string_view regex, bool match_case) {
    std::string prefix;
    if (regex.empty() || regex.front() != '^' || has_top_level_alternation(regex) ||
        regex.find("(?") != std::string_view::npos) {
        return prefix;
    }
    std::size_t i = 1;
    while (i < regex.size()) {
        char c = regex[i];
        std::size_t width = 1;
        if (c == '\\') {
            if (i + 1 >= regex.size()) break;
            c = regex[i + 1];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) break;  // \d, \w, ...
            width = 2;
        } else if (std::string_view("[](){}|.*+?^$").find(c) != std::string_view::npos) {
            break;
        }
        // A quantified character may be absent or repeated: the prefix ends before it.
        if (i + width < regex.size() && is_quantifier(regex[i + width])) break;
        prefix += match_case ? c : to_lower_ascii(c);
        i += width;
    }
    return prefix;
}

// The longest literal text (three characters or more) that every match of the regex contains,
// taken from its top level; empty when there is none. Lets a URL without it skip RE2.
std::string regex_required_literal(std::string_view regex, bool match_case) {
    // Inline flags such as (?i) change what a literal matches: no shortcut for those.
    if (has_top_level_alternation(regex) || regex.find("(?") != std::string_view::npos) return {};
    std::string best;
    std::string run;
    auto flush = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    auto skip_class = [&](std::size_t i) {  // i at '['; returns the index after the closing ']'
        ++i;
        if (i < regex.size() && regex[i] == ']') ++i;
        while (i < regex.size() && regex[i] != ']') i += regex[i] == '\\' ? 2 : 1;
        return i + 1;
    };
    int depth = 0;
    std::size_t i = 0;
    while (i < regex.size()) {
        const char c = regex[i];
        if (c == '[') {
            flush();
            i = skip_class(i);
            continue;
        }
        if (depth > 0 || c == '(' || c == ')') {
            flush();
            if (c == '\\') ++i;
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            ++i;
            continue;
        }
        if (c == '{') {
            flush();
            while (i < regex.size() && regex[i] != '}') ++i;
            ++i;
            continue;
        }
        char literal = c;
        std::size_t width = 1;
        if (c == '\\') {
            if (i + 1 >= regex.size()) break;
            literal = regex[i + 1];
            width = 2;
            if ((literal >= 'a' && literal <= 'z') || (literal >= 'A' && literal <= 'Z') || (literal >= '0' && literal <= '9')) {
                // \d, \w, \b, \x2f, \p{L}, ...: not a literal, and its argument is not one either.
                flush();
                i += 2;
                while (i < regex.size() && (is_token_char(static_cast<unsigned char>(regex[i])) || regex[i] == '{' || regex[i] == '}')) ++i;
                continue;
            }
        } else if (std::string_view(".^$|*+?}").find(c) != std::string_view::npos) {
            flush();
            ++i;
            continue;
        }
        const char next = i + width < regex.size() ? regex[i + width] : '\0';
        if (next == '?' || next == '*' || next == '{') {
            flush();  // the character may be absent
            i += width;
            continue;
        }
        run += match_case ? literal : to_lower_ascii(literal);
        i += width;
        if (next == '+') flush();  // present at least once, but what follows may not be adjacent
    }
    flush();
    return best.size() >= 3 ? best : std::string();
}

}  // namespace pellora::adblock::engine
