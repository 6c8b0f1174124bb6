#include "adblock/proxy/page_injection.hpp"

#include <algorithm>

namespace pellora::adblock::proxy {
namespace {

constexpr std::string_view kShield = R"JS((function () {
  'use strict';
  var Native = window.RTCPeerConnection || window.webkitRTCPeerConnection;
  if (!Native) return;
  function urlsOf(server) {
    if (Array.isArray(server.urls)) return server.urls;
    if (server.urls) return [server.urls];
    if (server.url) return [server.url];
    return [];
  }
  function isStun(server) {
    return urlsOf(server).some(function (url) {
      return typeof url === 'string' && url.indexOf('stun:') === 0;
    });
  }
  function Shielded(configuration, constraints) {
    if (configuration && configuration.iceServers) {
      configuration.iceServers = configuration.iceServers.filter(function (server) { return !isStun(server); });
    }
    return new Native(configuration, constraints);
  }
  Shielded.prototype = Native.prototype;
  Shielded.generateCertificate = Native.generateCertificate;
  Object.defineProperty(window, 'RTCPeerConnection', { value: Shielded, writable: false, configurable: false });
  if (window.webkitRTCPeerConnection) {
    Object.defineProperty(window, 'webkitRTCPeerConnection', { value: Shielded, writable: false, configurable: false });
  }
})();)JS";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string css_text(const engine::CosmeticResult& cosmetic) {
    std::string css;
    for (std::size_t i = 0; i < cosmetic.hide_selectors.size(); ++i) {
        if (i > 0) css += ",\n";
        css += cosmetic.hide_selectors[i];
    }
    if (!cosmetic.hide_selectors.empty()) css += " { display: none !important; }\n";
    for (const auto& [selector, declarations] : cosmetic.style_rules) {
        css += selector;
        css += " { ";
        for (std::size_t i = 0; i < declarations.size(); ++i) css += (i > 0 ? "; " : "") + declarations[i];
        css += " !important; }\n";
    }
    return css;
}

// Just inside the head: after "<head>", else after the first ">" following "<head" (no ">": none),
// else at the start.
std::optional<std::size_t> head_insertion_point(std::string_view html) {
    if (auto at = find_case_insensitive(html, "<head>")) return *at + 6;
    if (auto at = find_case_insensitive(html, "<head")) {
        const std::size_t close = html.find('>', *at);
        if (close == std::string_view::npos) return std::nullopt;
        return close + 1;
    }
    return 0;
}

}  // namespace

std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle) {
    const auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                                [](char a, char b) { return lower(a) == lower(b); });
    if (at == text.end() && !needle.empty()) return std::nullopt;
    return static_cast<std::size_t>(at - text.begin());
}

std::string_view webrtc_shield_script() { return kShield; }

std::string inject_cosmetic_filters(std::string_view html, const engine::CosmeticResult& cosmetic) {
    const std::string css = css_text(cosmetic);
    std::string style;
    std::size_t style_at = 0;
    if (!css.empty()) {
        style = "\n<style id=\"pellora-cosmetic\">\n" + css + "</style>\n";
        if (auto head_end = find_case_insensitive(html, "</head>")) style_at = *head_end;
        else if (auto body = find_case_insensitive(html, "<body")) style_at = *body;
    }
    // Both places are found in the page as received: searched after the style block went in, a
    // "<head" without ">" would find the block's own ">" and put the scripts inside the style element.
    const std::optional<std::size_t> head_at = head_insertion_point(html);
    std::string scripts;
    if (head_at) {
        if (!cosmetic.injected_script.empty())
            scripts = "\n<script id=\"pellora-scriptlet\">" + cosmetic.injected_script + "</script>\n";
        scripts += "\n<script id=\"pellora-webrtc-shield\">" + std::string(kShield) + "</script>\n";
    }
    const std::size_t scripts_at = head_at.value_or(0);
    // At the same place the scripts come first, as they land just inside the head.
    const bool scripts_first = scripts_at <= style_at;
    const std::size_t first_at = scripts_first ? scripts_at : style_at;
    const std::size_t second_at = scripts_first ? style_at : scripts_at;
    std::string page;
    page.reserve(html.size() + style.size() + scripts.size());
    page.append(html.substr(0, first_at));
    page.append(scripts_first ? scripts : style);
    page.append(html.substr(first_at, second_at - first_at));
    page.append(scripts_first ? style : scripts);
    page.append(html.substr(second_at));
    return page;
}

}  // namespace pellora::adblock::proxy
