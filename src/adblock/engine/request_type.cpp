#include "adblock/engine/request_type.hpp"

#include <array>
#include <utility>

namespace pellora::adblock::engine {

namespace {

using Name = std::pair<std::string_view, RequestType>;

constexpr std::array kRequestNames = {
    Name{"document", RequestType::Document},       Name{"main_frame", RequestType::Document},
    Name{"subdocument", RequestType::Subdocument}, Name{"sub_frame", RequestType::Subdocument},
    Name{"frame", RequestType::Subdocument},       Name{"iframe", RequestType::Subdocument},
    Name{"stylesheet", RequestType::Stylesheet},   Name{"style", RequestType::Stylesheet},
    Name{"script", RequestType::Script},           Name{"image", RequestType::Image},
    Name{"imageset", RequestType::Image},          Name{"img", RequestType::Image},
    Name{"font", RequestType::Font},               Name{"media", RequestType::Media},
    Name{"video", RequestType::Media},             Name{"audio", RequestType::Media},
    Name{"object", RequestType::Object},           Name{"xmlhttprequest", RequestType::XmlHttpRequest},
    Name{"xhr", RequestType::XmlHttpRequest},      Name{"fetch", RequestType::XmlHttpRequest},
    Name{"ping", RequestType::Ping},               Name{"beacon", RequestType::Ping},
    Name{"websocket", RequestType::WebSocket},     Name{"other", RequestType::Other},
};

constexpr std::array kOptionNames = {
    Name{"script", RequestType::Script},
    Name{"image", RequestType::Image},
    Name{"stylesheet", RequestType::Stylesheet},
    Name{"css", RequestType::Stylesheet},
    Name{"xmlhttprequest", RequestType::XmlHttpRequest},
    Name{"xhr", RequestType::XmlHttpRequest},
    Name{"subdocument", RequestType::Subdocument},
    Name{"frame", RequestType::Subdocument},
    Name{"media", RequestType::Media},
    Name{"font", RequestType::Font},
    Name{"object", RequestType::Object},
    Name{"object-subrequest", RequestType::Object},
    Name{"ping", RequestType::Ping},
    Name{"beacon", RequestType::Ping},
    Name{"websocket", RequestType::WebSocket},
    Name{"other", RequestType::Other},
    Name{"document", RequestType::Document},
    Name{"doc", RequestType::Document},
    Name{"popup", RequestType::Popup},
};

}  // namespace

RequestType request_type_from_text(std::string_view text) {
    for (const auto& [name, type] : kRequestNames) {
        if (name == text) return type;
    }
    return RequestType::Other;
}

bool request_type_from_option(std::string_view option, RequestType& type) {
    for (const auto& [name, value] : kOptionNames) {
        if (name == option) {
            type = value;
            return true;
        }
    }
    return false;
}

}  // namespace pellora::adblock::engine
