#pragma once

#include <cstdint>
#include <span>

namespace pellora::ostrelwire {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace pellora::ostrelwire
