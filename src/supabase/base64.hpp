#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard base64 (RFC 4648 alphabet, "=" padding), as WireGuard keys are written.
namespace pellora::supabase {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: the length is a multiple of four, padding only at the end; the error says what is wrong.
boost::system::result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace pellora::supabase
