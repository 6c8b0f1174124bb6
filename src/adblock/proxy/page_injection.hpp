#pragma once

#include "adblock/engine/cosmetic_result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::adblock::proxy {

// The offset of `needle` (ASCII) in `text`, letters compared without regard to case.
std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle);

// The hiding rules stop growing at this size; selectors past it are left out.
inline constexpr std::size_t kMaxStyleBlockBytes = 1 << 20;

// Where the blocks go, found as a browser reads the start of the document: past a byte-order mark,
// comments, the doctype and the <html> tag; tags read with their quoted attribute values; the
// content of script and other raw-text elements skipped.
struct InsertionPoints {
    std::optional<std::size_t> scripts;  // just inside the head; none when the <head> tag never ends
    std::optional<std::size_t> style;    // before "</head>", else before "<body"; none when neither occurs
    std::size_t prelude_end = 0;         // past the byte-order mark, the doctype and the <html> tag
};
InsertionPoints find_insertion_points(std::string_view html);

// The page with the hiding rules, the WebRTC shield and the engine's scriptlet inserted. Each hide
// selector is a rule of its own, so one that a browser cannot parse costs only itself; selectors
// that fail engine::is_safe_selector are never written.
std::string inject_cosmetic_filters(std::string_view html, const engine::CosmeticResult& cosmetic);

// How many hide selectors the style block leaves out for passing kMaxStyleBlockBytes.
std::size_t selectors_past_style_bound(const engine::CosmeticResult& cosmetic);

// The script that keeps pages from reaching STUN servers through WebRTC.
std::string_view webrtc_shield_script();

}  // namespace pellora::adblock::proxy
