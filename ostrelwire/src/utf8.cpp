#include "utf8.hpp"

#include <cstddef>

namespace pellora::ostrelwire {
namespace {

bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the sequence starting at `lead`, and the allowed range of its second byte
// (the narrower ranges are what rule out overlong forms, surrogates and values past U+10FFFF).
struct Lead {
    std::size_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

Lead classify(std::uint8_t lead) noexcept {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead >= 0xE1 && lead <= 0xEC) return {3, 0x80, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xEE && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Lead lead = classify(bytes[i]);
        if (lead.length == 0 || bytes.size() - i < lead.length) return false;
        if (lead.length > 1) {
            const std::uint8_t second = bytes[i + 1];
            if (second < lead.second_min || second > lead.second_max) return false;
            for (std::size_t k = 2; k < lead.length; ++k) {
                if (!is_continuation(bytes[i + k])) return false;
            }
        }
        i += lead.length;
    }
    return true;
}

}  // namespace pellora::ostrelwire
