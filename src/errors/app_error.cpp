#include "errors/app_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pellora {

std::string AppError::message() const {
    switch (kind_) {
        case Kind::Auth: return fmt::format("Authentication failed: {}", payload_);
        case Kind::Network: return fmt::format("Network error: {}", payload_);
        case Kind::Tunnel: return fmt::format("Tunnel error: {}", payload_);
        case Kind::Keychain: return fmt::format("Keychain error: {}", payload_);
        case Kind::AlreadyConnected: return "Already connected";
        case Kind::NotConnected: return "Not connected";
        case Kind::Config: return fmt::format("Config error: {}", payload_);
        case Kind::Unauthorized: return "Session expired";
        case Kind::Other: return payload_;
    }
    return payload_;
}

nlohmann::json AppError::serialize() const { return nlohmann::json(message()); }

void throw_exception_from_error(const AppError& error, const boost::source_location&) {
    throw AppErrorException(error);
}

}  // namespace pellora
