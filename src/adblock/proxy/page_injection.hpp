#pragma once

#include "adblock/engine/cosmetic_result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::adblock::proxy {

// The offset of `needle` (ASCII) in `text`, letters compared without regard to case.
std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle);

// The page with the hiding rules, the WebRTC shield and the engine's scriptlet inserted.
std::string inject_cosmetic_filters(std::string_view html, const engine::CosmeticResult& cosmetic);

// The script that keeps pages from reaching STUN servers through WebRTC.
std::string_view webrtc_shield_script();

}  // namespace pellora::adblock::proxy
