#pragma once

#include <cstdint>
#include <string_view>

namespace pellora::adblock::engine {

// One bit per request type a rule can name; a rule keeps the set of types it applies to.
enum class RequestType : std::uint16_t {
    Other = 1u << 0,
    Script = 1u << 1,
    Image = 1u << 2,
    Stylesheet = 1u << 3,
    Object = 1u << 4,
    XmlHttpRequest = 1u << 5,
    Subdocument = 1u << 6,
    Ping = 1u << 7,
    Media = 1u << 8,
    Font = 1u << 9,
    WebSocket = 1u << 10,
    Document = 1u << 11,
    Popup = 1u << 12,
};

inline constexpr std::uint16_t type_bit(RequestType type) { return static_cast<std::uint16_t>(type); }

// What a rule without type options applies to: everything a request can be. A popup is never a
// request the proxy sees, so popup-only rules never match.
inline constexpr std::uint16_t kAnyRequestType = 0x0fff;

// The proxy hands over its inferred type or a raw "sec-fetch-dest" value; browser and
// extension spellings are accepted too, and anything unknown is "other".
RequestType request_type_from_text(std::string_view text);

// The option name ("script", "xhr", "frame", ...) as a type; false when it names no type.
bool request_type_from_option(std::string_view option, RequestType& type);

}  // namespace pellora::adblock::engine
