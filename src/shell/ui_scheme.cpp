#include "shell/ui_scheme.hpp"

#include "logging/log.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace pellora::shell {
namespace {

const logging::Logger log{"shell"};

struct SchemeState {
    const Bundle* bundle;
    std::string index_policy;
};

void finish_with_file(WebKitURISchemeRequest* request, const SchemeState& state, const BundleFile& file) {
    auto* body = new std::string(inflate(file));
    if (body->empty() && file.size != 0) {
        delete body;
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "corrupt bundle entry");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string type{mime_type(file.path)};
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (file.path == "/index.html")
        soup_message_headers_append(headers, "Content-Security-Policy", state.index_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& state = *static_cast<const SchemeState*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const BundleFile* file = state.bundle->resolve(path ? path : "/");
    if (!file) {
        log.error("The user-interface bundle has no index.html");
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not in the bundle");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_with_file(request, state, *file);
}

}  // namespace

bool is_ui_uri(std::string_view uri) { return uri.starts_with(ui_start_uri); }

ProbeServices default_probe_services() {
    return {PELLORA_CONNECTIVITY_CHECK_BASE, PELLORA_HTTP_TEST_BASE};
}

std::string origin_of(std::string_view base_url) {
    const auto separator = base_url.find("://");
    if (separator == std::string_view::npos) return {};
    const auto scheme = base_url.substr(0, separator);
    if (scheme != "http" && scheme != "https") return {};
    const auto end = base_url.find_first_of("/?#", separator + 3);
    const auto origin = base_url.substr(0, end);
    if (origin.size() == separator + 3) return {};
    // An origin with a quote, blank or semicolon would end the policy's source list early.
    if (origin.find_first_of(" ;,'\"\t\r\n") != std::string_view::npos) return {};
    return std::string(origin);
}

std::string content_security_policy(const ProbeServices& probes) {
    std::string connect_sources;
    for (const auto& base : {probes.connectivity_check_base, probes.http_test_base}) {
        const auto origin = origin_of(base);
        if (!origin.empty()) connect_sources += " " + origin;
    }
    if (connect_sources.empty()) connect_sources = " 'none'";
    return fmt::format(
        "default-src 'self'; script-src 'self'; connect-src{}; img-src 'self' data:; font-src 'self' data:; "
        "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'",
        connect_sources);
}

void register_ui_scheme(WebKitWebContext* context, const Bundle& bundle, std::string index_policy) {
    const std::string scheme{ui_scheme};
    auto* state = new SchemeState{&bundle, std::move(index_policy)};
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, state,
                                           [](gpointer data) { delete static_cast<SchemeState*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace pellora::shell
