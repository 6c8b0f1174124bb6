// The account requests: password sign-in, sign-up, the PKCE code exchange, refresh and user lookup.
#include "supabase/supabase_client.hpp"

#include "http/reason_phrase.hpp"
#include "json/document.hpp"

#include <fmt/format.h>

namespace pellora::supabase {
namespace {

template <class Record>
std::string compact(const Record& record) {
    // The fields are texts from the caller; only invalid UTF-8 could fail, and the backend would refuse it anyway.
    auto text = json::to_compact_text(json::OrderedJson(record));
    return text ? *text : std::string{};
}

// A success body read as `Record`, or the failure's text for the message.
template <class Record>
Result<Record> decode(const http::HttpResponse& response, std::string_view what) {
    auto text = response.text();
    if (!text) return AppError::auth(fmt::format("Failed to parse {} response: {}", what, text.error()));
    auto record = json::read_json<Record>(*text);
    if (!record) return AppError::auth(fmt::format("Failed to parse {} response: {}", what, record.error().message));
    return std::move(*record);
}

AppError refused(std::string_view prefix, const http::HttpResponse& response) {
    return AppError::auth(fmt::format("{} ({}): {}", prefix, http::status_text(response.status), response.text_or_empty()));
}

}  // namespace

Task<Result<AuthResponse>> SupabaseClient::login(std::string email, std::string password) const {
    RequestParts parts{"POST", "/auth/v1/token?grant_type=password", std::nullopt,
                                   compact(LoginRequest{std::move(email), std::move(password)})};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (!response->is_success()) co_return refused("Login failed", *response);
    co_return decode<AuthResponse>(*response, "auth");
}

Task<Result<AuthResponse>> SupabaseClient::signup(std::string email, std::string password) const {
    RequestParts parts{"POST", "/auth/v1/signup", std::nullopt, compact(LoginRequest{email, std::move(password)})};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (!response->is_success()) co_return refused("Signup failed", *response);
    auto text = response->text();
    if (!text) co_return AppError::auth(fmt::format("Failed to parse signup response: {}", text.error()));
    auto document = json::Document::parse(*text);
    if (!document) co_return AppError::auth(fmt::format("Failed to parse signup response: {}", document.error().message));
    co_return read_signup_answer(document->root(), email);
}

Task<Result<AuthResponse>> SupabaseClient::exchange_pkce_code(std::string auth_code, std::string code_verifier) const {
    PkceExchangeRequest body;
    body.auth_code = std::move(auth_code);
    body.code_verifier = std::move(code_verifier);
    RequestParts parts{"POST", "/auth/v1/token?grant_type=pkce", std::nullopt, compact(body)};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (!response->is_success()) co_return refused("PKCE Exchange failed", *response);
    co_return decode<AuthResponse>(*response, "PKCE");
}

Task<Result<RefreshResponse>> SupabaseClient::refresh_token(std::string refresh_token) const {
    RequestParts parts{"POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt,
                                   compact(RefreshRequest{std::move(refresh_token)})};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    if (!response->is_success()) co_return refused("Token refresh failed", *response);
    co_return decode<RefreshResponse>(*response, "refresh");
}

Task<Result<AuthUser>> SupabaseClient::get_user(std::string access_token) const {
    RequestParts parts{"GET", "/auth/v1/user", std::move(access_token), std::nullopt};
    auto response = co_await send(std::move(parts));
    if (!response) co_return response.error();
    // Only a refusal says the token is bad; a failing backend must not cost the user the session.
    if (response->status == 401 || response->status == 403) co_return AppError::auth("Invalid or expired token");
    if (!response->is_success()) {
        co_return AppError::network(
            fmt::format("User lookup failed ({}): {}", http::status_text(response->status), response->text_or_empty()));
    }
    co_return decode<AuthUser>(*response, "user");
}

}  // namespace pellora::supabase
