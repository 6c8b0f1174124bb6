// Arbitrary page text and selectors: the rewrite never crashes, adds exactly its own blocks and
// otherwise leaves the page as it came, byte for byte.
#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/proxy/page_injection.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pellora::adblock;

namespace {

// Removes the first occurrence of `block`; false when it is not there.
bool take_out(std::string& page, const std::string& block) {
    const std::size_t at = page.find(block);
    if (at == std::string::npos) return false;
    page.erase(at, block.size());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line holds selectors separated by '|', the rest is the page.
    const std::size_t newline = input.find('\n');
    const std::string_view header = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    const std::string_view html = newline == std::string_view::npos ? input : input.substr(newline + 1);
    // A page that already holds our blocks' text would make the check below ambiguous.
    if (input.find("pellora-") != std::string_view::npos) return 0;
    engine::CosmeticResult cosmetic;
    for (std::size_t start = 0; start < header.size();) {
        const std::size_t bar = std::min(header.find('|', start), header.size());
        if (bar > start) cosmetic.hide_selectors.emplace_back(header.substr(start, bar - start));
        start = bar + 1;
    }
    if (header.size() % 2 == 1) cosmetic.injected_script = "run();";

    std::string page = proxy::inject_cosmetic_filters(html, cosmetic);
    const bool has_head = proxy::find_insertion_points(html).scripts.has_value();
    // The style block holds complete rules only, one per selector the validator accepts, in order.
    std::string css;
    for (const std::string& selector : cosmetic.hide_selectors) {
        if (engine::is_safe_selector(selector)) css += selector + " { display: none !important; }\n";
    }
    if (!css.empty() && !take_out(page, "\n<style id=\"pellora-cosmetic\">\n" + css + "</style>\n")) std::abort();
    const std::string shield = "\n<script id=\"pellora-webrtc-shield\">" + std::string(proxy::webrtc_shield_script()) +
                               "</script>\n";
    if (has_head && !take_out(page, shield)) std::abort();
    if (has_head && !cosmetic.injected_script.empty() &&
        !take_out(page, "\n<script id=\"pellora-scriptlet\">run();</script>\n"))
        std::abort();
    if (page != html) std::abort();
    return 0;
}
