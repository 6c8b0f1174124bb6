#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pellora::adblock::engine {

// What a page gets hidden and run; free of the runtime, so the page rewrite can be fuzzed alone.
struct CosmeticResult {
    std::vector<std::string> hide_selectors;
    std::vector<std::pair<std::string, std::vector<std::string>>> style_rules;  // always empty
    std::string injected_script;
};

}  // namespace pellora::adblock::engine
