#include "backend_state.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace pellora::fake {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return bytes;
}

std::string base64(std::string_view bytes, bool url) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    if (url) {
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

std::string random_token(std::size_t bytes) { return base64(random_bytes(bytes), true); }

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

Json gotrue_error(int code, std::string_view error_code, std::string_view message) {
    return Json{{"code", code}, {"error_code", error_code}, {"msg", message}};
}

Json postgrest_error(std::string_view code, std::string_view message) {
    return Json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}};
}

std::optional<Json> parse_object(const std::string& body) {
    Json value = Json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string text_member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::string cell_text(const Json& cell) {
    if (cell.is_string()) return cell.get<std::string>();
    if (cell.is_null()) return "null";
    return cell.dump();
}

// One PostgREST filter such as status=in.(online,degraded) or id=eq.<uuid>.
struct Filter {
    std::string column;
    std::string op;
    std::vector<std::string> values;

    bool matches(const Json& row) const {
        auto cell = row.find(column);
        std::string text = cell == row.end() ? "null" : cell_text(*cell);
        bool any = std::find(values.begin(), values.end(), text) != values.end();
        return op == "neq" ? !any : any;
    }
};

std::optional<Filter> parse_filter(const std::string& column, const std::string& expression) {
    auto dot = expression.find('.');
    if (dot == std::string::npos) return std::nullopt;
    Filter filter{column, expression.substr(0, dot), {}};
    std::string operand = expression.substr(dot + 1);
    if (filter.op == "in") {
        if (operand.size() < 2 || operand.front() != '(' || operand.back() != ')') return std::nullopt;
        filter.values = split(std::string_view(operand).substr(1, operand.size() - 2), ',');
    } else if (filter.op == "eq" || filter.op == "neq") {
        filter.values = {operand};
    } else {
        return std::nullopt;
    }
    return filter;
}

}  // namespace

std::string random_uuid() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
    }
    return hex;
}

std::string base64url_sha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), true);
}

std::string rfc3339_now() {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", now);
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

std::vector<std::pair<std::string, std::string>> FakeRequest::query() const {
    std::vector<std::pair<std::string, std::string>> params;
    auto mark = target.find('?');
    if (mark == std::string::npos) return params;
    for (const auto& part : split(std::string_view(target).substr(mark + 1), '&')) {
        if (part.empty()) continue;
        auto equals = part.find('=');
        params.emplace_back(percent_decode(part.substr(0, equals)),
                            equals == std::string::npos ? std::string{} : percent_decode(part.substr(equals + 1)));
    }
    return params;
}

FakeReply FakeReply::json(int status, const Json& body) {
    return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

BackendState::BackendState(BackendConfig config) : config_(std::move(config)) {
    if (config_.relay_public_key.empty()) config_.relay_public_key = base64(random_bytes(32), false);
}

std::string BackendState::add_user(const std::string& email, const std::string& password, bool confirmed) {
    if (User* existing = find_user_by_email(email)) return existing->id;
    users_.push_back({random_uuid(), email, password, confirmed, rfc3339_now()});
    return users_.back().id;
}

void BackendState::confirm_user(const std::string& email) {
    if (User* user = find_user_by_email(email)) user->confirmed = true;
}

void BackendState::expire_access_tokens() {
    auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
    for (auto& [token, entry] : access_tokens_) entry.expires_at = past;
}

std::pair<std::string, std::string> BackendState::issue_tokens(const std::string& email) {
    Json session = session_json(*find_user_by_email(email));
    return {session["access_token"], session["refresh_token"]};
}

BackendState::User* BackendState::find_user_by_email(const std::string& email) {
    for (auto& user : users_) {
        if (user.email == email) return &user;
    }
    return nullptr;
}

const BackendState::User* BackendState::find_user_by_id(const std::string& id) const {
    for (const auto& user : users_) {
        if (user.id == id) return &user;
    }
    return nullptr;
}

Json BackendState::user_json(const User& user) const {
    Json confirmed = user.confirmed ? Json(user.created_at) : Json(nullptr);
    return Json{{"id", user.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", user.email},
                {"email_confirmed_at", confirmed},
                {"phone", ""},
                {"confirmed_at", confirmed},
                {"last_sign_in_at", rfc3339_now()},
                {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                {"user_metadata", Json::object()},
                {"identities", Json::array()},
                {"created_at", user.created_at},
                {"updated_at", rfc3339_now()},
                {"is_anonymous", false}};
}

Json BackendState::session_json(const User& user) {
    auto expires_at = std::chrono::system_clock::now() + config_.access_token_lifetime;
    std::int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(expires_at.time_since_epoch()).count();
    Json claims{{"sub", user.id}, {"email", user.email}, {"exp", exp}, {"role", "authenticated"}};
    std::string access = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + base64(claims.dump(), true) + "." + random_token(32);
    std::string refresh = random_token(9);
    access_tokens_[access] = {user.id, expires_at};
    refresh_tokens_[refresh] = user.id;
    return Json{{"access_token", access},
                {"token_type", "bearer"},
                {"expires_in", config_.access_token_lifetime.count()},
                {"expires_at", exp},
                {"refresh_token", refresh},
                {"user", user_json(user)}};
}

std::optional<FakeReply> BackendState::check_api_key(const FakeRequest& request) const {
    auto key = request.header("apikey");
    if (!key) {
        return FakeReply::json(401, {{"message", "No API key found in request"},
                                     {"hint", "No `apikey` request header or url param was found."}});
    }
    if (*key != config_.api_key) {
        return FakeReply::json(401, {{"message", "Invalid API key"},
                                     {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
    }
    return std::nullopt;
}

const BackendState::User* BackendState::bearer_user(const FakeRequest& request) const {
    auto authorization = request.header("Authorization");
    if (!authorization || !authorization->starts_with("Bearer ")) return nullptr;
    auto found = access_tokens_.find(authorization->substr(7));
    if (found == access_tokens_.end() || found->second.expires_at <= std::chrono::system_clock::now()) return nullptr;
    return find_user_by_id(found->second.user_id);
}

FakeReply BackendState::handle(const FakeRequest& request) {
    const std::string path = request.path();
    // The browser opens the authorize page without the project key.
    if (request.method == "GET" && path == "/auth/v1/authorize") return authorize(request);
    if (auto refused = check_api_key(request)) return *refused;
    if (request.method == "POST" && path == "/auth/v1/token") return token(request);
    if (request.method == "POST" && path == "/auth/v1/signup") return signup(request);
    if (request.method == "GET" && path == "/auth/v1/user") return get_user(request);
    if (request.method == "GET" && path == "/rest/v1/relay_servers") return relay_servers(request);
    if (request.method == "PATCH" && path == "/rest/v1/user_sessions") return update_user_sessions(request);
    if (request.method == "POST" && path == "/functions/v1/generate-client-config") {
        return generate_client_config(request);
    }
    return FakeReply::json(404, {{"message", "no route matched"}});
}

FakeReply BackendState::token(const FakeRequest& request) {
    std::string grant;
    for (const auto& [name, value] : request.query()) {
        if (name == "grant_type") grant = value;
    }
    auto body = parse_object(request.body);
    if (!body) return FakeReply::json(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));
    if (grant == "password") return password_grant(*body);
    if (grant == "pkce") return pkce_grant(*body);
    if (grant == "refresh_token") return refresh_grant(*body);
    return FakeReply::json(400, gotrue_error(400, "unsupported_grant_type", "unsupported_grant_type"));
}

FakeReply BackendState::password_grant(const Json& body) {
    User* user = find_user_by_email(text_member(body, "email"));
    if (!user || user->password != text_member(body, "password")) {
        return FakeReply::json(400, gotrue_error(400, "invalid_credentials", "Invalid login credentials"));
    }
    if (!user->confirmed) return FakeReply::json(400, gotrue_error(400, "email_not_confirmed", "Email not confirmed"));
    return FakeReply::json(200, session_json(*user));
}

FakeReply BackendState::pkce_grant(const Json& body) {
    auto found = pending_codes_.find(text_member(body, "auth_code"));
    if (found == pending_codes_.end()) {
        return FakeReply::json(404, gotrue_error(404, "flow_state_not_found",
                                                 "invalid flow state, no valid flow state found"));
    }
    PendingCode code = found->second;
    pending_codes_.erase(found);  // a code is good for one exchange, right or wrong
    if (!iequals(code.method, "s256") || base64url_sha256(text_member(body, "code_verifier")) != code.challenge) {
        return FakeReply::json(403, gotrue_error(403, "bad_code_verifier",
                                                 "code challenge does not match previously saved code verifier"));
    }
    const User* user = find_user_by_id(code.user_id);
    return FakeReply::json(200, session_json(*user));
}

FakeReply BackendState::refresh_grant(const Json& body) {
    std::string presented = text_member(body, "refresh_token");
    if (spent_refresh_tokens_.contains(presented)) {
        return FakeReply::json(400, gotrue_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"));
    }
    auto found = refresh_tokens_.find(presented);
    if (found == refresh_tokens_.end()) {
        return FakeReply::json(400, gotrue_error(400, "refresh_token_not_found",
                                                 "Invalid Refresh Token: Refresh Token Not Found"));
    }
    std::string user_id = found->second;
    refresh_tokens_.erase(found);
    spent_refresh_tokens_[presented] = user_id;
    return FakeReply::json(200, session_json(*find_user_by_id(user_id)));
}

FakeReply BackendState::signup(const FakeRequest& request) {
    auto body = parse_object(request.body);
    if (!body) return FakeReply::json(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));
    std::string email = text_member(*body, "email");
    std::string password = text_member(*body, "password");
    if (email.find('@') == std::string::npos) {
        return FakeReply::json(400, gotrue_error(400, "validation_failed", "Unable to validate email address: invalid format"));
    }
    if (password.size() < 6) {
        return FakeReply::json(422, gotrue_error(422, "weak_password", "Password should be at least 6 characters."));
    }
    if (find_user_by_email(email)) {
        return FakeReply::json(422, gotrue_error(422, "user_already_exists", "User already registered"));
    }
    add_user(email, password, !config_.confirm_email);
    User& user = *find_user_by_email(email);
    if (config_.confirm_email) {
        Json bare = user_json(user);
        bare["confirmation_sent_at"] = rfc3339_now();
        return FakeReply::json(200, bare);
    }
    return FakeReply::json(200, session_json(user));
}

FakeReply BackendState::get_user(const FakeRequest& request) {
    const User* user = bearer_user(request);
    if (!user) {
        return FakeReply::json(401, gotrue_error(401, "bad_jwt",
                                                 "invalid JWT: unable to parse or verify signature, token is expired"));
    }
    return FakeReply::json(200, user_json(*user));
}

FakeReply BackendState::authorize(const FakeRequest& request) {
    std::string provider, redirect_to, challenge, method;
    for (const auto& [name, value] : request.query()) {
        if (name == "provider") provider = value;
        if (name == "redirect_to") redirect_to = value;
        if (name == "code_challenge") challenge = value;
        if (name == "code_challenge_method") method = value;
    }
    if (provider != "apple" && provider != "google") {
        return FakeReply::json(400, gotrue_error(400, "validation_failed", "Unsupported provider: provider is not enabled"));
    }
    if (challenge.empty() || redirect_to.empty()) {
        return FakeReply::json(400, gotrue_error(400, "validation_failed", "PKCE flow requires code_challenge"));
    }
    // The provider's own pages are skipped: the configured account signs in at once.
    std::string user_id = add_user(oauth_email_, random_token(12));
    std::string code = random_uuid();
    pending_codes_[code] = {challenge, method, user_id};
    return {302, {{"Location", redirect_to + "?code=" + code}}, ""};
}

FakeReply BackendState::relay_servers(const FakeRequest& request) {
    if (request.header("Authorization") && !bearer_user(request) &&
        request.header("Authorization") != "Bearer " + config_.api_key) {
        return FakeReply::json(401, postgrest_error("PGRST301", "JWT expired"));
    }
    std::vector<std::string> columns;
    std::vector<Filter> filters;
    std::vector<std::pair<std::string, bool>> order;  // column, descending
    for (const auto& [name, value] : request.query()) {
        if (name == "select") {
            columns = split(value, ',');
        } else if (name == "order") {
            for (const auto& term : split(value, ',')) {
                auto dot = term.find('.');
                order.emplace_back(term.substr(0, dot), dot != std::string::npos && term.substr(dot + 1) == "desc");
            }
        } else if (auto filter = parse_filter(name, value)) {
            filters.push_back(*filter);
        } else {
            return FakeReply::json(400, postgrest_error("PGRST100", "failed to parse filter (" + value + ")"));
        }
    }
    std::vector<Json> rows;
    for (const auto& row : config_.relays) {
        if (std::all_of(filters.begin(), filters.end(), [&row](const Filter& f) { return f.matches(row); })) {
            rows.push_back(row);
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [&order](const Json& a, const Json& b) {
        for (const auto& [column, descending] : order) {
            std::string x = cell_text(a.value(column, Json())), y = cell_text(b.value(column, Json()));
            if (x != y) return descending ? y < x : x < y;
        }
        return false;
    });
    Json answer = Json::array();
    for (const auto& row : rows) {
        if (columns.empty() || columns == std::vector<std::string>{"*"}) {
            answer.push_back(row);
            continue;
        }
        Json projected = Json::object();
        for (const auto& column : columns) {
            if (!row.contains(column)) {
                return FakeReply::json(400, postgrest_error("42703", "column relay_servers." + column + " does not exist"));
            }
            projected[column] = row[column];
        }
        answer.push_back(projected);
    }
    return FakeReply::json(200, answer);
}

FakeReply BackendState::update_user_sessions(const FakeRequest& request) {
    const User* user = bearer_user(request);
    if (!user) return FakeReply::json(401, postgrest_error("PGRST301", "JWT expired"));
    auto changes = parse_object(request.body);
    if (!changes) return FakeReply::json(400, postgrest_error("PGRST102", "Empty or invalid json"));
    static const std::set<std::string> columns{"id", "user_id", "entry_server_id", "exit_server_id",
                                               "client_public_key", "assigned_ip", "status", "connected_at",
                                               "last_handshake", "disconnected_at"};
    for (const auto& [column, value] : changes->items()) {
        if (!columns.contains(column)) {
            return FakeReply::json(400, postgrest_error("PGRST204", "Could not find the '" + column +
                                                                        "' column of 'user_sessions' in the schema cache"));
        }
    }
    std::vector<Filter> filters;
    for (const auto& [name, value] : request.query()) {
        if (auto filter = parse_filter(name, value)) filters.push_back(*filter);
    }
    Json updated = Json::array();
    for (auto& row : sessions_) {
        if (row["user_id"] != user->id) continue;  // row-level security: own sessions only
        if (!std::all_of(filters.begin(), filters.end(), [&row](const Filter& f) { return f.matches(row); })) continue;
        for (const auto& [column, value] : changes->items()) row[column] = value;
        updated.push_back(row);
    }
    if (request.header("Prefer").value_or("").find("return=representation") != std::string::npos) {
        return FakeReply::json(200, updated);
    }
    return {204, {}, ""};
}

const Json* BackendState::find_relay(const std::string& id) const {
    for (const auto& relay : config_.relays) {
        if (relay.value("id", "") == id) return &relay;
    }
    return nullptr;
}

Json BackendState::server_summary(const Json& relay) const {
    return Json{{"id", relay.value("id", "")},
                {"hostname", relay.value("hostname", "")},
                {"city", relay.value("city", "")},
                {"region", relay.value("region", "")},
                {"country_code", relay.value("country_code", "")}};
}

FakeReply BackendState::generate_client_config(const FakeRequest& request) {
    const User* user = bearer_user(request);
    if (!user) return FakeReply::json(401, Json{{"code", 401}, {"message", "Invalid JWT"}});
    auto body = parse_object(request.body);
    if (!body || text_member(*body, "client_public_key").empty()) {
        return FakeReply::json(400, Json{{"error", "client_public_key is required"}});
    }
    const Json* entry = nullptr;
    if (std::string id = text_member(*body, "entry_server_id"); !id.empty()) {
        entry = find_relay(id);
        if (!entry) return FakeReply::json(404, Json{{"error", "Entry server not found"}});
    } else {
        for (const auto& relay : config_.relays) {
            if (relay.value("status", "") == "online") {
                entry = &relay;
                break;
            }
        }
        if (!entry) return FakeReply::json(503, Json{{"error", "No servers available"}});
    }
    const Json* exit = entry;
    if (std::string id = text_member(*body, "exit_server_id"); !id.empty()) {
        exit = find_relay(id);
        if (!exit) return FakeReply::json(404, Json{{"error", "Exit server not found"}});
    }
    std::string address = fmt::format("10.8.{}.{}", next_address_ / 254, next_address_ % 254 + 1);
    ++next_address_;
    std::string session_id = random_uuid();
    std::string endpoint = config_.relay_endpoint;
    if (endpoint.empty()) {
        endpoint = fmt::format("{}:{}", entry->value("public_ip", ""), entry->value("wireguard_port", 51820));
    }
    sessions_.push_back(Json{{"id", session_id},
                             {"user_id", user->id},
                             {"entry_server_id", entry->value("id", "")},
                             {"exit_server_id", exit->value("id", "")},
                             {"client_public_key", text_member(*body, "client_public_key")},
                             {"assigned_ip", address},
                             {"status", "active"},
                             {"connected_at", rfc3339_now()},
                             {"last_handshake", nullptr},
                             {"disconnected_at", nullptr}});
    Json relay_path = Json::array({entry->value("id", "")});
    if (exit != entry) relay_path.push_back(exit->value("id", ""));
    Json answer{{"session_id", session_id},
                {"assigned_ip", address},
                {"wireguard_config",
                 {{"interface", {{"address", address + "/32"}, {"dns", "1.1.1.1, 8.8.8.8"}}},
                  {"peer",
                   {{"public_key", config_.relay_public_key},
                    {"endpoint", endpoint},
                    {"allowed_ips", "0.0.0.0/0"},
                    {"persistent_keepalive", 25}}}}},
                {"entry_server", server_summary(*entry)},
                {"exit_server", server_summary(*exit)},
                {"relay_path", relay_path}};
    if (std::string mode = text_member(*body, "bonding_mode"); !mode.empty()) {
        answer["bonding_session_token"] = random_token(24);
        answer["bonding_port"] = 51830;
    }
    return FakeReply::json(200, answer);
}

}  // namespace pellora::fake
