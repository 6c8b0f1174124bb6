#include "supabase/records.hpp"

#include <array>
#include <string_view>

namespace pellora::supabase {

void to_json(json::OrderedJson& out, const LoginRequest& request) {
    out = {{"email", request.email}, {"password", request.password}};
}

void to_json(json::OrderedJson& out, const PkceExchangeRequest& request) {
    out = {{"grant_type", request.grant_type}, {"auth_code", request.auth_code}, {"code_verifier", request.code_verifier}};
}

void to_json(json::OrderedJson& out, const RefreshRequest& request) { out = {{"refresh_token", request.refresh_token}}; }

AuthUser read_value(const json::Value& value, json::Tag<AuthUser>) {
    static constexpr std::array<std::string_view, 2> keys{"id", "email"};
    json::RecordReader reader(value, "AuthUser", keys);
    AuthUser user;
    reader.required("id", user.id);
    reader.required("email", user.email);
    return user;
}

AuthResponse read_value(const json::Value& value, json::Tag<AuthResponse>) {
    static constexpr std::array<std::string_view, 3> keys{"access_token", "refresh_token", "user"};
    json::RecordReader reader(value, "AuthResponse", keys);
    AuthResponse response;
    reader.required("access_token", response.access_token);
    reader.required("refresh_token", response.refresh_token);
    reader.required("user", response.user);
    return response;
}

RefreshResponse read_value(const json::Value& value, json::Tag<RefreshResponse>) {
    static constexpr std::array<std::string_view, 2> keys{"access_token", "refresh_token"};
    json::RecordReader reader(value, "RefreshResponse", keys);
    RefreshResponse response;
    reader.required("access_token", response.access_token);
    reader.required("refresh_token", response.refresh_token);
    return response;
}

namespace {

std::string text_or_empty(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

}  // namespace

AuthResponse read_signup_answer(const nlohmann::json& answer, const std::string& entered_email) {
    AuthResponse response;
    response.access_token = text_or_empty(answer, "access_token");
    response.refresh_token = text_or_empty(answer, "refresh_token");
    const nlohmann::json& user = answer.is_object() && answer.contains("user") ? answer["user"] : answer;
    if (user.is_object()) {
        if (auto id = user.find("id"); id != user.end() && id->is_string()) {
            response.user.id = json::parse_uuid(id->get<std::string>()).value_or(Uuid{});
        }
        auto email = user.find("email");
        response.user.email = email != user.end() && email->is_string() ? email->get<std::string>() : entered_email;
    } else {
        response.user.email = entered_email;
    }
    return response;
}

}  // namespace pellora::supabase
