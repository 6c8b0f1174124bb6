#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

// The window only ever shows our own scheme. A link the user follows to the web, mail or a phone
// number opens in the desktop user's default browser instead; every other way out is refused.
namespace pellora::shell {

using ExternalOpener = std::function<void(const std::string& url)>;

// http, https, mailto and tel (scheme compared case-insensitively).
bool opens_externally(std::string_view uri);

// Connects the view's decide-policy and permission-request handlers. `opener` must live as long as the view.
void install_navigation_guard(WebKitWebView* view, const ExternalOpener& opener);

}  // namespace pellora::shell
