#pragma once

#include <string_view>

namespace pellora::adblock::engine {

// Always-on blocking of public DNS-over-HTTPS endpoints, so that browsers cannot route around the
// tunnel's DNS filter. `important` keeps every whitelist exception from lifting them.
extern const std::string_view BUILTIN_DOH_RULES;

inline constexpr std::string_view kBuiltinDohFile = "_builtin_doh_rules.txt";
inline constexpr std::string_view kCustomWhitelistFile = "_custom_whitelist.txt";

}  // namespace pellora::adblock::engine
