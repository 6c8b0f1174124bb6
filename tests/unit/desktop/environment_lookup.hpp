#pragma once

#include "desktop/elevation.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::desktop::test_support {

// An environment made of exactly these variables.
inline EnvironmentLookup lookup_in(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(std::string(name));
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace pellora::desktop::test_support
