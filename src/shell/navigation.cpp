#include "shell/navigation.hpp"

#include "logging/log.hpp"
#include "shell/ui_scheme.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace pellora::shell {
namespace {

const logging::Logger log{"shell"};

std::string lower_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme{uri.substr(0, colon)};
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

void refuse(WebKitPolicyDecision* decision, std::string_view uri, const ExternalOpener& opener, bool user_followed) {
    webkit_policy_decision_ignore(decision);
    if (user_followed && opens_externally(uri)) {
        opener(std::string(uri));
        return;
    }
    log.warn("Navigation away from the application refused", {{"scheme", lower_scheme(uri)}});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto& opener = *static_cast<const ExternalOpener*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri ? uri : "";
        if (is_ui_uri(target)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        refuse(decision, target, opener,
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The program has one window: a link meant for a new one goes to the browser or nowhere.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        refuse(decision, uri ? uri : "", opener, true);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Nothing of ours is a download; a response the view cannot show is dropped.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

}  // namespace

bool opens_externally(std::string_view uri) {
    static constexpr std::array<std::string_view, 4> schemes{"http", "https", "mailto", "tel"};
    const auto scheme = lower_scheme(uri);
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

void install_navigation_guard(WebKitWebView* view, const ExternalOpener& opener) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<ExternalOpener*>(&opener));
    // Geolocation, notifications, camera and the like: the page needs none of them.
    g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
}

}  // namespace pellora::shell
