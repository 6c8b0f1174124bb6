#pragma once

#include "ostrelwire/control.hpp"

#include <optional>
#include <string_view>

namespace pellora::bonding {

// The one mode type of the tunnel, the bonding layer and the wire.
using BondingMode = ostrelwire::BondingMode;

// Exact, case-sensitive: "Speed", "Redundant", "Quality". "None" is not a mode: it turns bonding off.
std::optional<BondingMode> parse_bonding_mode(std::string_view name) noexcept;

// The 16 bytes of a UUID in hyphenated, plain 32-digit, braced or URN text; empty otherwise.
std::optional<ostrelwire::SessionToken> parse_session_token(std::string_view text) noexcept;

}  // namespace pellora::bonding
