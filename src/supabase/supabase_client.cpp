#include "supabase/supabase_client.hpp"

#include "supabase/pkce.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace pellora::supabase {
namespace {

std::shared_ptr<http::HttpClient> build_http_client(const BackendSettings& settings) {
    auto client = http::HttpClient::create({settings.request_timeout, settings.connect_timeout, settings.trusted_ca_pem});
    if (client) return *client;
    // A client without limits is better than none; construction reports nothing.
    auto fallback = http::HttpClient::create({std::nullopt, std::nullopt, settings.trusted_ca_pem});
    return fallback ? *fallback : nullptr;
}

}  // namespace

SupabaseClient::SupabaseClient(BackendSettings settings)
    : settings_(std::move(settings)), http_(build_http_client(settings_)),
      clock_([] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }) {}

SupabaseClient::SupabaseClient(std::string base_url, std::string api_key)
    : SupabaseClient(BackendSettings{std::move(base_url), std::move(api_key)}) {}

Task<Result<http::HttpResponse>> SupabaseClient::send(RequestParts parts) const {
    http::HttpRequest request{std::move(parts.method), settings_.base_url + parts.path_and_query, {}, std::nullopt};
    request.headers.emplace_back("apikey", settings_.api_key);
    if (parts.access_token) request.headers.emplace_back("Authorization", "Bearer " + *parts.access_token);
    if (parts.json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(parts.json_body);
    }
    if (parts.prefer_minimal) request.headers.emplace_back("Prefer", "return=minimal");
    if (!http_) co_return AppError::network(fmt::format("error sending request for url ({}): no HTTP client", request.url));
    auto result = co_await http_->send(std::move(request));
    if (!result) co_return result.error().to_app_error();
    co_return std::move(*result);
}

Result<PkceAuthorization> SupabaseClient::generate_pkce_oauth_url(std::string_view provider) const {
    PkceAuthorization authorization;
    authorization.code_verifier = generate_code_verifier();
    authorization.code_challenge = code_challenge(authorization.code_verifier);
    const std::string address = settings_.base_url + "/auth/v1/authorize";
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return AppError::auth(fmt::format("Failed to parse authorize URL: {}", parsed.error().message()));
    boost::urls::url url(*parsed);
    url.set_encoded_query(fmt::format("provider={}&redirect_to={}&code_challenge={}&code_challenge_method={}",
                                      form_encode(provider), form_encode("pellora://auth/callback"),
                                      form_encode(authorization.code_challenge), form_encode("s256")));
    authorization.url = std::string(url.buffer());
    return authorization;
}

std::string format_session_time(json::UtcTime time) {
    using namespace std::chrono;
    // Computed from the calendar, not through fmt's time_point formatter, which writes local time.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time_of_day{seconds - day};
    auto nanos = (time - seconds).count();
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time_of_day.hours().count(), time_of_day.minutes().count(), time_of_day.seconds().count());
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

}  // namespace pellora::supabase
