#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace pellora::commands {

struct EventSink { virtual void emit(std::string_view event, nlohmann::json payload) = 0; virtual ~EventSink() = default; };

}  // namespace pellora::commands
