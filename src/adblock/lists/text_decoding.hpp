#pragma once

#include <string>
#include <string_view>

namespace pellora::adblock::lists {

// The body as UTF-8 text: ISO-8859-1 when the content type names it, UTF-8 otherwise, with
// every undecodable byte sequence replaced by U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace pellora::adblock::lists
