#pragma once

#include <string_view>

namespace pellora::shell {

// The page's `window.__PELLORA_IPC__`, injected at document start into our scheme's top frame.
// Requests go to the script message handler "pellora" as JSON text and come back as
// {"ok":true,"value":...} or {"ok":false,"error":"..."}; events arrive through `__emit`.
std::string_view bridge_script();

inline constexpr const char* message_handler_name = "pellora";

}  // namespace pellora::shell
