#include "app/deep_links.hpp"

#include "logging/log.hpp"

#include <boost/url/parse.hpp>

#include <exception>

namespace pellora::app {
namespace {

const logging::Logger log{"lib"};

}  // namespace

std::optional<std::vector<std::string>> parse_delivery(const std::vector<std::string>& urls) {
    std::vector<std::string> parsed;
    parsed.reserve(urls.size());
    for (const auto& text : urls) {
        auto url = boost::urls::parse_uri(text);
        if (!url) return std::nullopt;
        parsed.emplace_back(url->buffer());
    }
    return parsed;
}

std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void handle_deep_links(const std::vector<std::string>& urls, commands::EventSink& events) {
    const auto parsed = parse_delivery(urls);
    if (!parsed) {
        log.warn("Ignoring a deep-link delivery that is not a list of URLs");
        return;
    }
    std::string listed;
    for (const auto& url : *parsed) listed += (listed.empty() ? "" : ", ") + ("\"" + without_query(url) + "\"");
    log.info("Deep link received", {{"urls", "[" + listed + "]"}});
    for (const auto& url : *parsed) {
        if (url.find("auth/callback") == std::string::npos) continue;
        try {
            events.emit("oauth-callback", url);
        } catch (const std::exception&) {
            // A lost event is the page's to recover from: its sign-in wait can be cancelled.
        }
    }
}

}  // namespace pellora::app
