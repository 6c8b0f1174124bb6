#pragma once

#include "commands/events.hpp"

#include <optional>
#include <string>
#include <vector>

// `pellora:` links that the desktop opened with this program, on their way to the page.
namespace pellora::app {

// Each URL's text after parsing; nullopt when any of them is not a URL (the delivery is ignored).
std::optional<std::vector<std::string>> parse_delivery(const std::vector<std::string>& urls);

// The URL without its query and fragment: the browser sign-in's query carries a one-time code.
std::string without_query(const std::string& url);

// Logs the delivery and emits "oauth-callback" with every URL whose text contains "auth/callback",
// in order. Main thread.
void handle_deep_links(const std::vector<std::string>& urls, commands::EventSink& events);

}  // namespace pellora::app
