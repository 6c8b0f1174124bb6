#include "tunnel/bonding/bonding_mode.hpp"

#include <algorithm>
#include <cctype>

namespace pellora::bonding {
namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) noexcept {
    return text.size() >= lower_prefix.size() &&
           std::equal(lower_prefix.begin(), lower_prefix.end(), text.begin(),
                      [](char p, char c) { return p == std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<BondingMode> parse_bonding_mode(std::string_view name) noexcept {
    if (name == "Speed") return BondingMode::Speed;
    if (name == "Redundant") return BondingMode::Redundant;
    if (name == "Quality") return BondingMode::Quality;
    return std::nullopt;
}

std::optional<ostrelwire::SessionToken> parse_session_token(std::string_view text) noexcept {
    if (starts_with_ignoring_case(text, "urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    ostrelwire::SessionToken token{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        token[digit / 2] = static_cast<std::uint8_t>(token[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
        ++digit;
    }
    return token;
}

}  // namespace pellora::bonding
