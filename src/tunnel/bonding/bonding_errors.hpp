#pragma once

#include <system_error>

namespace pellora::bonding {

// Failures of the bonded transport, worded as the packet loop logs them.
enum class BondingError {
    NoActiveChannels = 1,  // "No active bonding channels available"
    BufferTooSmall,        // "Buffer too small for payload"
};

const std::error_category& bonding_category() noexcept;

inline std::error_code make_error_code(BondingError error) noexcept {
    return {static_cast<int>(error), bonding_category()};
}

}  // namespace pellora::bonding

template <>
struct std::is_error_code_enum<pellora::bonding::BondingError> : std::true_type {};
