#pragma once

#include <cstddef>
#include <string_view>

namespace pellora::adblock::engine {

// '^' in a rule: anything but a letter, a digit or one of "_-.%"; the end of the URL matches too.
constexpr bool is_separator(unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.' || c == '%' || c >= 0x80);
}

// Matches a rule pattern holding '*' and '^' against text[start..]. `anchored_start`: the match
// must begin at `start`; `anchored_end`: it must end at the end of the text.
bool glob_match(std::string_view pattern, std::string_view text, std::size_t start, bool anchored_start,
                bool anchored_end);

}  // namespace pellora::adblock::engine
