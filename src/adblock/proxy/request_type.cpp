#include "adblock/proxy/request_type.hpp"

#include "adblock/proxy/html_rewrite.hpp"

#include <array>
#include <optional>
#include <utility>

namespace pellora::adblock::proxy {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 13> kFetchDest{{
    {"document", "document"}, {"style", "stylesheet"}, {"script", "script"}, {"image", "image"},
    {"font", "font"}, {"empty", "xmlhttprequest"}, {"fetch", "xmlhttprequest"}, {"video", "media"},
    {"audio", "media"}, {"iframe", "subdocument"}, {"worker", "other"}, {"sharedworker", "other"},
    {"serviceworker", "other"},
}};

// In this order: the first that the accept list contains decides.
constexpr std::array<Pair, 10> kAccept{{
    {"text/html", "document"}, {"text/css", "stylesheet"}, {"image/", "image"},
    {"application/javascript", "script"}, {"text/javascript", "script"}, {"font/", "font"},
    {"application/font", "font"}, {"application/json", "xmlhttprequest"}, {"text/xml", "xmlhttprequest"},
    {"", ""},
}};

constexpr std::array<Pair, 27> kExtension{{
    {"js", "script"}, {"mjs", "script"}, {"css", "stylesheet"}, {"png", "image"}, {"jpg", "image"},
    {"jpeg", "image"}, {"gif", "image"}, {"svg", "image"}, {"webp", "image"}, {"ico", "image"},
    {"avif", "image"}, {"woff", "font"}, {"woff2", "font"}, {"ttf", "font"}, {"otf", "font"},
    {"eot", "font"}, {"mp4", "media"}, {"webm", "media"}, {"ogg", "media"}, {"mp3", "media"},
    {"flac", "media"}, {"m4a", "media"}, {"html", "document"}, {"htm", "document"},
    {"json", "xmlhttprequest"}, {"xml", "xmlhttprequest"}, {"", ""},
}};

std::optional<std::string> from_accept(std::string_view accept) {
    for (const auto& [needle, type] : kAccept) {
        if (!needle.empty() && accept.find(needle) != std::string_view::npos) return std::string(type);
    }
    return std::nullopt;
}

std::string from_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto& [name, type] : kExtension) {
        if (!name.empty() && extension == name) return std::string(type);
    }
    return "other";
}

}  // namespace

std::string infer_request_type(const boost::beast::http::fields& headers, std::string_view path) {
    if (auto dest = visible_header(headers, "sec-fetch-dest")) {
        for (const auto& [value, type] : kFetchDest) {
            if (*dest == value) return std::string(type);
        }
        return std::string(*dest);
    }
    if (auto accept = visible_header(headers, "accept")) {
        if (auto type = from_accept(*accept)) return *type;
    }
    return from_extension(path);
}

}  // namespace pellora::adblock::proxy
