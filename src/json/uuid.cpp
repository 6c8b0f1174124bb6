#include "json/uuid.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <cstddef>

namespace pellora::json {
namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, with hyphens exactly at the 8-4-4-4-12 boundaries when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    constexpr std::array<std::size_t, 4> hyphen_positions{8, 13, 18, 23};
    Uuid uuid{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == hyphen_positions[0] || i == hyphen_positions[1] ||
                           i == hyphen_positions[2] || i == hyphen_positions[3])) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        auto& byte = uuid.data[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return uuid;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32: return parse_digits(text, false);
        case 36: return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!starts_with_ignoring_case(text, urn_prefix)) return std::nullopt;
            return parse_digits(text.substr(urn_prefix.size()), true);
        default: return std::nullopt;
    }
}

std::string format_uuid(const Uuid& uuid) { return boost::uuids::to_string(uuid); }

}  // namespace pellora::json
