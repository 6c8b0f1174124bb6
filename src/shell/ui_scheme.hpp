#pragma once

#include "shell/bundle.hpp"

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

// Our own URI scheme, which serves the built-in bundle and nothing else. It is distinct from the
// deep-link scheme "pellora", which the desktop hands to the program, never to the web view.
namespace pellora::shell {

inline constexpr std::string_view ui_scheme = "pellora-ui";
inline constexpr std::string_view ui_start_uri = "pellora-ui://app/";

// True for a document of our scheme and host; everything else is foreign to the window.
bool is_ui_uri(std::string_view uri);

// The two outside services the page probes itself; the page is built with the same values.
struct ProbeServices {
    std::string connectivity_check_base;
    std::string http_test_base;
};

ProbeServices default_probe_services();

// "scheme://host[:port]" of a base address; empty when it is not an http(s) address.
std::string origin_of(std::string_view base_url);

// Served with index.html. Every script in this view runs as root, so none may come from elsewhere.
std::string content_security_policy(const ProbeServices& probes);

// Answers every request on our scheme from `bundle`, which must outlive `context`.
void register_ui_scheme(WebKitWebContext* context, const Bundle& bundle, std::string index_policy);

}  // namespace pellora::shell
