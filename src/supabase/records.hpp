#pragma once

#include "json/reader.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"
#include "state/records.hpp"

#include <string>

// The account protocol's request and response bodies.
namespace pellora::supabase {

struct LoginRequest {
    std::string email;
    std::string password;
};

struct PkceExchangeRequest {
    std::string grant_type = "pkce";
    std::string auth_code;
    std::string code_verifier;
};

struct RefreshRequest {
    std::string refresh_token;
};

struct AuthUser {
    Uuid id{};
    std::string email;

    UserProfile to_profile() const { return {id, email}; }
    bool operator==(const AuthUser&) const = default;
};

struct AuthResponse {
    std::string access_token;
    std::string refresh_token;
    AuthUser user;
    bool operator==(const AuthResponse&) const = default;
};

struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
    bool operator==(const RefreshResponse&) const = default;
};

void to_json(json::OrderedJson& out, const LoginRequest& request);
void to_json(json::OrderedJson& out, const PkceExchangeRequest& request);
void to_json(json::OrderedJson& out, const RefreshRequest& request);

AuthUser read_value(const json::Value& value, json::Tag<AuthUser>);
AuthResponse read_value(const json::Value& value, json::Tag<AuthResponse>);
RefreshResponse read_value(const json::Value& value, json::Tag<RefreshResponse>);

// The sign-up answer, which is either a session or a bare user record (e-mail confirmation on).
// Never fails: what is missing becomes empty tokens, the nil id or `entered_email`.
AuthResponse read_signup_answer(const nlohmann::json& answer, const std::string& entered_email);

}  // namespace pellora::supabase
