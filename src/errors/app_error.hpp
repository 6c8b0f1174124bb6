#pragma once

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace pellora {

// The one error type of the core. Toward the user interface it travels as its message string.
class AppError {
public:
    enum class Kind {
        Auth,
        Network,
        Tunnel,
        Keychain,
        AlreadyConnected,
        NotConnected,
        Config,
        Unauthorized,
        Other,
    };

    // An empty Other; exists because Result<T>::error() needs a default value.
    AppError() = default;

    static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    static AppError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static AppError tunnel(std::string text) { return {Kind::Tunnel, std::move(text)}; }
    static AppError keychain(std::string text) { return {Kind::Keychain, std::move(text)}; }
    static AppError already_connected() { return {Kind::AlreadyConnected, {}}; }
    static AppError not_connected() { return {Kind::NotConnected, {}}; }
    static AppError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static AppError unauthorized() { return {Kind::Unauthorized, {}}; }
    static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // Empty for the variants without payload.
    const std::string& payload() const noexcept { return payload_; }

    // The text the user reads, e.g. "Network error: timed out".
    std::string message() const;
    // A JSON string holding message(): commands answer failures with a bare string.
    nlohmann::json serialize() const;

    bool operator==(const AppError&) const = default;

private:
    AppError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_ = Kind::Other;
    std::string payload_;
};

template <class T>
using Result = boost::system::result<T, AppError>;

// Lets Result<T>::value() throw on an error instead of failing to compile.
struct AppErrorException : std::exception {
    explicit AppErrorException(AppError e) : error(std::move(e)), text(error.message()) {}
    const char* what() const noexcept override { return text.c_str(); }
    AppError error;
    std::string text;
};

[[noreturn]] void throw_exception_from_error(const AppError& error, const boost::source_location& loc);

}  // namespace pellora
