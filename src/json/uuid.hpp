#pragma once

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pellora::json {

using Uuid = boost::uuids::uuid;

// Accepts exactly the standard text forms, in either letter case: hyphenated (8-4-4-4-12),
// 32 hex digits, the hyphenated form in braces, and the hyphenated form behind "urn:uuid:".
std::optional<Uuid> parse_uuid(std::string_view text);

// Lower-case hyphenated, 36 characters.
std::string format_uuid(const Uuid& uuid);

}  // namespace pellora::json
