// Arbitrary filter text: parsing and compiling must never crash, and every selector the engine
// hands out must have passed validation.
#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/engine/filter_engine.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace pellora::adblock::engine;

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
        if (!is_safe_selector(selector)) std::abort();
    }
    return 0;
}
