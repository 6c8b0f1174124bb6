// Arbitrary requests against a fixed rule set that exercises every index and option: the first
// three lines of the input are the URL, the source URL and the type.
#include "adblock/engine/filter_engine.hpp"

#include <cstdint>
#include <string_view>

using namespace pellora::adblock::engine;

namespace {

const FilterEngine& engine() {
    static const FilterEngine compiled = [] {
        FilterSet set;
        set.add_filters(
            "||ads.example.com^\n"
            "||t.example^$third-party,script\n"
            "@@||ads.example.com/ok^\n"
            "||imp.example^$important\n@@||imp.example^\n"
            "/banner/*/img^\n"
            "|https://left.example/\n"
            "swf|\n"
            "/track\\d+\\.gif/\n"
            "/^https:\\/\\/[a-z]{3}\\.cdn\\.example\\/x\\.js$/$script,match-case\n"
            "*$image,domain=a.com|~b.a.com|google.*\n"
            "evil.example.org\n"
            "example.com##.ad > div\n##div[id^=\"ad\"]\n~example.com##a[href*=\"ads\"]\n"
            "example.com#@#div[id^=\"ad\"]\n@@||example.org^$generichide\n");
        return std::move(set).compile();
    }();
    return compiled;
}

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view url = next_line(rest);
    const std::string_view source = next_line(rest);
    const std::string_view type = next_line(rest);
    Request request;
    if (request.parse(url, source, type)) (void)engine().match(request);
    (void)engine().cosmetic_filters(url);
    return 0;
}
