// Arbitrary filter text: parsing and compiling must never crash, and every selector the engine
// hands out must have passed validation.
#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/engine/filter_engine.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace pellora::adblock::engine;

namespace {

// Checked here on its own terms rather than by asking the validator again: a selector injected as
// "<style>sel { display: none !important; }</style>" must not be able to end the element ('<' in
// any spelling, escapes do not exist for the HTML parser), open or close a block, open a comment,
// or end the rule early.
bool can_leave_its_rule(std::string_view selector) {
    if (selector.find_first_of(std::string_view("<{}\0\n\r\f", 7)) != std::string_view::npos) return true;
    if (selector.find("/*") != std::string_view::npos) return true;
    int brackets = 0;
    int parentheses = 0;
    char quote = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (c == '\\') {
            if (++i == selector.size()) return true;  // would escape the blank before "{"
            continue;
        }
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            brackets += (c == '[') - (c == ']');
            parentheses += (c == '(') - (c == ')');
            if (brackets < 0 || parentheses < 0) return true;
        }
    }
    return quote != 0 || brackets != 0 || parentheses != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FilterSet set;
    set.add_filters(text);
    const FilterEngine engine = std::move(set).compile();
    Request request;
    if (request.parse("https://ads.example.com/banner/ad.js?x=1", "https://news.example.co.uk/", "script")) {
        (void)engine.match(request);
    }
    for (const std::string& selector : engine.cosmetic_filters("https://www.example.com/page").hide_selectors) {
        if (!is_safe_selector(selector) || can_leave_its_rule(selector)) std::abort();
    }
    return 0;
}
