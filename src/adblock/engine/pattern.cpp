#include "adblock/engine/pattern.hpp"

#include <cstring>

namespace pellora::adblock::engine {

bool glob_match(std::string_view pattern, std::string_view text, std::size_t start, bool anchored_start,
                bool anchored_end) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t p = 0;
    std::size_t s = start;
    // A free start behaves like a leading '*'.
    std::size_t star_p = anchored_start ? kNone : 0;
    std::size_t star_s = start;
    while (true) {
        if (p == pattern.size()) {
            if (!anchored_end || s == text.size()) return true;
        } else if (pattern[p] == '*') {
            star_p = ++p;
            star_s = s;
            continue;
        } else if (pattern[p] == '^') {
            if (s < text.size() && is_separator(static_cast<unsigned char>(text[s]))) {
                ++p;
                ++s;
                continue;
            }
            if (s == text.size()) {
                ++p;
                continue;
            }
        } else if (s < text.size() && pattern[p] == text[s]) {
            ++p;
            ++s;
            continue;
        }
        if (star_p == kNone || star_s >= text.size()) return false;
        ++star_s;
        // After a '*' a literal can only match where the text has that character: jump there
        // instead of trying every position on the way.
        if (star_p < pattern.size() && pattern[star_p] != '*' && pattern[star_p] != '^') {
            const void* next = std::memchr(text.data() + star_s, pattern[star_p], text.size() - star_s);
            if (next == nullptr) return false;
            star_s = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
        }
        p = star_p;
        s = star_s;
    }
}

}  // namespace pellora::adblock::engine
