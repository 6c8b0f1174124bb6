#include "json/reader.hpp"
#include "state/app_preferences.hpp"
#include "state/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace pellora {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

const Fields frankfurt = {
    {"id", R"("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b")"},
    {"hostname", R"("de-fra-01.relay.example")"},
    {"region", R"("eu-central")"},
    {"city", R"("Frankfurt")"},
    {"country_code", R"("DE")"},
    {"public_ip", R"("203.0.113.10")"},
    {"wireguard_port", "51820"},
    {"quic_port", "443"},
    {"current_clients", "12"},
    {"max_clients", "250"},
    {"status", R"("online")"},
    {"latitude", "50.11"},
    {"longitude", "8.68"},
};

std::string object_text(const Fields& fields) {
    std::string text = "{";
    for (const auto& [key, raw] : fields) {
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + raw;
    }
    return text + "}";
}

Fields replaced(Fields fields, const std::string& key, const std::string& raw) {
    for (auto& field : fields) {
        if (field.first == key) field.second = raw;
    }
    return fields;
}

Fields without(Fields fields, const std::string& key) {
    std::erase_if(fields, [&](const auto& field) { return field.first == key; });
    return fields;
}

Fields plus(Fields fields, const std::string& key, const std::string& raw) {
    fields.emplace_back(key, raw);
    return fields;
}

std::string array_text(const Fields& fields, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count && i < fields.size(); ++i) text += (i ? "," : "") + fields[i].second;
    return text + "]";
}

RelayServer expected_frankfurt() {
    RelayServer s;
    s.id = *json::parse_uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b");
    s.hostname = "de-fra-01.relay.example";
    s.region = "eu-central";
    s.city = "Frankfurt";
    s.country_code = "DE";
    s.public_ip = "203.0.113.10";
    s.wireguard_port = 51820;
    s.quic_port = 443;
    s.current_clients = 12;
    s.max_clients = 250;
    s.status = "online";
    s.latitude = 50.11;
    s.longitude = 8.68;
    return s;
}

TEST(JsonReader, RelayServerRows) {
    struct Case {
        std::string name;
        std::string json;
        std::string error;  // empty: the read succeeds
    };
    const Case cases[] = {
        {"complete row", object_text(frankfurt), ""},
        {"keys in another order", object_text({frankfurt.rbegin(), frankfurt.rend()}), ""},
        {"extra column is skipped", object_text(plus(frankfurt, "created_at", R"("2024-01-01T00:00:00Z")")), ""},
        {"unknown nested value is skipped", object_text(plus(frankfurt, "meta", R"({"a":[1,{"b":null}],"a":2})")), ""},
        {"unknown key twice is skipped", object_text(plus(plus(frankfurt, "note", "1"), "note", "true")), ""},
        {"missing quic_port", object_text(without(frankfurt, "quic_port")), "missing field `quic_port`"},
        {"missing id", object_text(without(frankfurt, "id")), "missing field `id`"},
        {"known key twice", object_text(plus(frankfurt, "hostname", R"("other")")), "duplicate field `hostname`"},
        {"known key twice, second of the wrong type", object_text(plus(frankfurt, "quic_port", R"("x")")),
         "duplicate field `quic_port`"},
        {"port written as float", object_text(replaced(frankfurt, "wireguard_port", "51820.0")),
         "invalid type: floating point `51820.0`, expected i32"},
        {"port in exponent form", object_text(replaced(frankfurt, "wireguard_port", "5.182e4")),
         "invalid type: floating point `51820.0`, expected i32"},
        {"port above i32", object_text(replaced(frankfurt, "wireguard_port", "2147483648")),
         "invalid value: integer `2147483648`, expected i32"},
        {"count below i32", object_text(replaced(frankfurt, "current_clients", "-2147483649")),
         "invalid value: integer `-2147483649`, expected i32"},
        {"i32 bounds", object_text(replaced(replaced(frankfurt, "quic_port", "2147483647"), "max_clients", "-2147483648")),
         ""},
        {"port as text", object_text(replaced(frankfurt, "quic_port", R"("443")")),
         R"(invalid type: string "443", expected i32)"},
        {"integer latitude", object_text(replaced(frankfurt, "latitude", "52")), ""},
        {"latitude as text", object_text(replaced(frankfurt, "latitude", R"("50.1")")),
         R"(invalid type: string "50.1", expected f64)"},
        {"null latitude", object_text(replaced(frankfurt, "latitude", "null")), "invalid type: null, expected f64"},
        {"null hostname", object_text(replaced(frankfurt, "hostname", "null")), "invalid type: null, expected a string"},
        {"boolean status", object_text(replaced(frankfurt, "status", "true")),
         "invalid type: boolean `true`, expected a string"},
        {"city as object", object_text(replaced(frankfurt, "city", "{}")), "invalid type: map, expected a string"},
        {"id not a UUID", object_text(replaced(frankfurt, "id", R"("not-a-uuid")")),
         R"(invalid value: string "not-a-uuid", expected a UUID)"},
        {"id as number", object_text(replaced(frankfurt, "id", "7")),
         "invalid type: integer `7`, expected a UUID string"},
        {"row is a string", R"("frankfurt")", R"(invalid type: string "frankfurt", expected struct RelayServer)"},
        {"array form", array_text(frankfurt, 13), ""},
        {"array form too short", array_text(frankfurt, 2), "invalid length 2, expected struct RelayServer with 13 elements"},
        {"array form too long", array_text(plus(frankfurt, "x", "1"), 14), "invalid length 14, expected fewer elements in array"},
        {"array form, wrong type in place", array_text(replaced(frankfurt, "quic_port", "1.5"), 13),
         "invalid type: floating point `1.5`, expected i32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.json);
        const auto server = json::read_json<RelayServer>(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(server.has_value()) << server.error().message;
            EXPECT_EQ(server->id, expected_frankfurt().id);
            EXPECT_EQ(server->hostname, "de-fra-01.relay.example");
        } else {
            ASSERT_TRUE(server.has_error());
            EXPECT_EQ(server.error().message, c.error);
        }
    }
}

TEST(JsonReader, ReadsEveryRelayServerFieldAndNumbersExactly) {
    auto server = json::read_json<RelayServer>(object_text(frankfurt));
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(*server, expected_frankfurt());

    server = json::read_json<RelayServer>(object_text(replaced(frankfurt, "latitude", "52")));
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->latitude, 52.0);

    server = json::read_json<RelayServer>(array_text(frankfurt, 13));
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(*server, expected_frankfurt());
}

TEST(JsonReader, OneBadRowFailsTheWholeList) {
    const std::string good = object_text(frankfurt);
    const auto list = json::read_json<std::vector<RelayServer>>("[" + good + "," + good + "]");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 2u);

    const auto broken = json::read_json<std::vector<RelayServer>>(
        "[" + good + "," + object_text(without(frankfurt, "quic_port")) + "]");
    ASSERT_TRUE(broken.has_error());
    EXPECT_EQ(broken.error().message, "missing field `quic_port`");

    const auto not_a_list = json::read_json<std::vector<RelayServer>>(good);
    ASSERT_TRUE(not_a_list.has_error());
    EXPECT_EQ(not_a_list.error().message, "invalid type: map, expected a sequence");
}

TEST(JsonReader, ScalarTypesAndWhatTheMessagesShow) {
    struct Case {
        std::string json;
        std::string error;
    };
    const Case as_i32[] = {
        {"1.5", "invalid type: floating point `1.5`, expected i32"},
        {"-0.25", "invalid type: floating point `-0.25`, expected i32"},
        {"0.0", "invalid type: floating point `0.0`, expected i32"},
        {"-0.0", "invalid type: floating point `-0.0`, expected i32"},
        {"1e20", "invalid type: floating point `100000000000000000000.0`, expected i32"},
        {"1.5e-7", "invalid type: floating point `0.00000015`, expected i32"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i32"},
        {"true", "invalid type: boolean `true`, expected i32"},
        {"[1]", "invalid type: sequence, expected i32"},
        {"-7", ""},
    };
    for (const auto& c : as_i32) {
        SCOPED_TRACE(c.json);
        const auto value = json::read_json<std::int32_t>(c.json);
        EXPECT_EQ(value.has_error() ? value.error().message : "", c.error);
    }

    const Case as_bool[] = {
        {R"("yes")", R"(invalid type: string "yes", expected a boolean)"},
        {R"("say \"hi\"\n")", R"(invalid type: string "say \"hi\"\n", expected a boolean)"},
        {"1", "invalid type: integer `1`, expected a boolean"},
        {"null", "invalid type: null, expected a boolean"},
        {"false", ""},
    };
    for (const auto& c : as_bool) {
        SCOPED_TRACE(c.json);
        const auto value = json::read_json<bool>(c.json);
        EXPECT_EQ(value.has_error() ? value.error().message : "", c.error);
    }

    const Case as_u64[] = {
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"18446744073709551615", ""},
        {"2.0", "invalid type: floating point `2.0`, expected u64"},
    };
    for (const auto& c : as_u64) {
        SCOPED_TRACE(c.json);
        const auto value = json::read_json<std::uint64_t>(c.json);
        EXPECT_EQ(value.has_error() ? value.error().message : "", c.error);
    }

    const Case other_widths[] = {
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
    };
    EXPECT_EQ(json::read_json<std::uint16_t>(other_widths[0].json).error().message, other_widths[0].error);
    EXPECT_EQ(json::read_json<std::uint32_t>(other_widths[1].json).error().message, other_widths[1].error);
    EXPECT_EQ(json::read_json<std::int64_t>(other_widths[2].json).error().message, other_widths[2].error);
    EXPECT_EQ(json::read_json<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(json::read_json<std::int64_t>("-9223372036854775808").value(), INT64_MIN);

    EXPECT_EQ(json::read_json<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
    EXPECT_EQ(json::read_json<double>("52").value(), 52.0);
    EXPECT_EQ(json::read_json<std::optional<std::string>>("null").value(), std::nullopt);
    EXPECT_EQ(json::read_json<std::optional<std::string>>(R"("a")").value(), "a");
    // A string result must not be mistaken for an error text.
    EXPECT_EQ(json::read_json<std::string>(R"("plain")").value(), "plain");
}

TEST(JsonReader, UuidTextForms) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    const Case cases[] = {
        {"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", true},
        {"6F1C2A4E-3B5D-4E7F-8A9B-0C1D2E3F4A5B", true},
        {"6f1c2a4e3b5d4e7f8a9b0c1d2e3f4a5b", true},
        {"6F1C2A4E3B5D4E7F8A9B0C1D2E3F4A5B", true},
        {"{6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b}", true},
        {"urn:uuid:6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", true},
        {"URN:UUID:6F1C2A4E-3B5D-4E7F-8A9B-0C1D2E3F4A5B", true},
        {"", false},
        {"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5", false},
        {"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5bb", false},
        {"6f1c2a4e3-b5d-4e7f-8a9b-0c1d2e3f4a5b", false},
        {"6f1c2a4e-3b5d-4e7f-8a9b+0c1d2e3f4a5b", false},
        {"6g1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", false},
        {" 6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", false},
        {"{6f1c2a4e3b5d4e7f8a9b0c1d2e3f4a5b}", false},
        {"{6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b]", false},
        {"(6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b)", false},
        {"urn:uuid:6f1c2a4e3b5d4e7f8a9b0c1d2e3f4a5b", false},
        {"uuid:urn:6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b", false},
        {"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5g", false},
        {"+f1c2a4e3b5d4e7f8a9b0c1d2e3f4a5b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto uuid = json::parse_uuid(c.text);
        ASSERT_EQ(uuid.has_value(), c.accepted);
        if (uuid) {
            EXPECT_EQ(json::format_uuid(*uuid), "6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b");
        }
    }
}

TEST(JsonReader, RecentConnectionIdIsWrittenBackHyphenatedLowerCase) {
    const auto recent = json::read_json<RecentConnection>(
        R"({"server_id":"6F1C2A4E3B5D4E7F8A9B0C1D2E3F4A5B","city":"Oslo","country_code":"NO","connected_at":"yesterday"})");
    ASSERT_TRUE(recent.has_value()) << recent.error().message;
    EXPECT_EQ(json::write_compact(*recent).value(),
              R"({"server_id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","city":"Oslo","country_code":"NO","connected_at":"yesterday"})");

    const auto bad = json::read_json<RecentConnection>(
        R"({"server_id":"oslo-1","city":"Oslo","country_code":"NO","connected_at":"yesterday"})");
    ASSERT_TRUE(bad.has_error());
    EXPECT_EQ(bad.error().message, R"(invalid value: string "oslo-1", expected a UUID)");

    const auto missing = json::read_json<RecentConnection>(
        R"({"server_id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","city":"Oslo","country_code":"NO"})");
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error().message, "missing field `connected_at`");
}

TEST(JsonReader, PreferencesHaveADefaultBehindEveryKey) {
    struct Case {
        std::string name;
        std::string json;
        std::string error;
        AppPreferences expected;
    };
    AppPreferences dark;
    dark.theme = "dark";
    AppPreferences dns;
    dns.custom_dns = "9.9.9.9";
    AppPreferences first_two;
    first_two.auto_connect_on_launch = true;
    first_two.launch_on_startup = true;
    const Case cases[] = {
        {"empty object", "{}", "", AppPreferences{}},
        {"only theme", R"({"theme":"dark"})", "", dark},
        {"custom_dns null", R"({"custom_dns":null})", "", AppPreferences{}},
        {"custom_dns text", R"({"custom_dns":"9.9.9.9"})", "", dns},
        {"user interface keys dropped", R"({"adblock_enabled":true,"adblock_filter_level":"strict","theme":"dark"})", "", dark},
        {"array form, defaults behind", "[true,true]", "", first_two},
        {"boolean as text", R"({"notifications_enabled":"yes"})",
         R"(invalid type: string "yes", expected a boolean)", {}},
        {"bonding mode as number", R"({"bonding_mode":1})", "invalid type: integer `1`, expected a string", {}},
        {"theme null", R"({"theme":null})", "invalid type: null, expected a string", {}},
        {"theme twice", R"({"theme":"dark","theme":"light"})", "duplicate field `theme`", {}},
        {"not an object", "true", "invalid type: boolean `true`, expected struct AppPreferences", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto preferences = json::read_json<AppPreferences>(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(preferences.has_value()) << preferences.error().message;
            EXPECT_EQ(*preferences, c.expected);
        } else {
            ASSERT_TRUE(preferences.has_error());
            EXPECT_EQ(preferences.error().message, c.error);
        }
    }
}

TEST(JsonReader, RepeatedKeysAreFoundInsideNestedValues) {
    // An IPC argument object: the command reads one member of it as a record.
    auto document = json::Document::parse(R"({"prefs":{"theme":"dark","theme":"light"},"other":1})");
    ASSERT_TRUE(document.has_value());
    const json::Value root(*document, document->root());
    const auto prefs = root.member("prefs");
    ASSERT_TRUE(prefs.has_value());
    const auto read = json::read_json<AppPreferences>(*prefs);
    ASSERT_TRUE(read.has_error());
    EXPECT_EQ(read.error().message, "duplicate field `theme`");

    // The first value is kept, so a moved document still answers for its objects.
    json::Document moved = std::move(*document);
    const auto& inner = moved.root().at("prefs");
    EXPECT_EQ(inner.at("theme"), "dark");
    EXPECT_EQ(moved.duplicate_keys(inner), std::vector<std::string>{"theme"});

    // Repeats inside list elements are found too.
    const auto list = json::read_json<std::vector<RecentConnection>>(
        R"([{"server_id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","city":"A","city":"B","country_code":"NO","connected_at":""}])");
    ASSERT_TRUE(list.has_error());
    EXPECT_EQ(list.error().message, "duplicate field `city`");
}

TEST(JsonReader, NestingPastTheBoundIsAParseErrorNotACrash) {
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::size_t bound = json::Document::max_depth;
    const Case cases[] = {
        {"arrays at the bound", arrays(bound), true},
        {"objects at the bound", objects(bound), true},
        {"arrays one past", arrays(bound + 1), false},
        {"objects one past", objects(bound + 1), false},
        {"100,000 arrays", arrays(100'000), false},
        {"100,000 objects", objects(100'000), false},
        {"100,000 opened, never closed", std::string(100'000, '['), false},
    };
    for (const auto& c : cases) {
        auto document = json::Document::parse(c.text);
        EXPECT_EQ(document.has_value(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(document.error().message, fmt::format("nesting deeper than {} levels", bound)) << c.name;
        }
    }
    // Typed reads go through the same parser.
    const auto deep_prefs = json::read_json<AppPreferences>(R"({"custom_dns":)" + arrays(100'000) + "}");
    ASSERT_TRUE(deep_prefs.has_error());
    EXPECT_EQ(deep_prefs.error().message, fmt::format("nesting deeper than {} levels", bound));
}

TEST(JsonReader, ATakenMemberKeepsItsRepeatedKeys) {
    auto document = json::Document::parse(R"({"cmd":"x","args":{"serverIds":[],"serverIds":["a"]}})");
    ASSERT_TRUE(document.has_value());
    json::Document args = std::move(*document).take_member("args");
    EXPECT_EQ(args.root().at("serverIds"), nlohmann::json::array());
    EXPECT_EQ(args.duplicate_keys(args.root()), std::vector<std::string>{"serverIds"});
    auto missing = json::Document::parse(R"({"cmd":"x"})");
    EXPECT_TRUE(std::move(*missing).take_member("args").root().is_null());
}

TEST(JsonReader, AlreadyParsedValuesReadWithTheSameRules) {
    const nlohmann::json parsed = nlohmann::json::parse(object_text(without(frankfurt, "status")));
    const auto server = json::read_parsed<RelayServer>(parsed);
    ASSERT_TRUE(server.has_error());
    EXPECT_EQ(server.error().message, "missing field `status`");
    EXPECT_EQ(json::read_parsed<RelayServer>(nlohmann::json::parse(object_text(frankfurt))).value(),
              expected_frankfurt());
}

TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        std::string text;
        std::string ends_with;
    };
    const Case cases[] = {
        {R"({"id": })", " at line 1 column 8"},
        {"{\n  \"a\": 1,\n  \"b\": x\n}", " at line 3 column 8"},
        {"{} x", " at line 1 column 4"},
        {"", " at line 1 column 1"},
        {R"({"a":1)", " at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = json::read_json<AppPreferences>(c.text);
        ASSERT_TRUE(value.has_error());
        const auto& message = value.error().message;
        EXPECT_TRUE(message.starts_with("syntax error")) << message;
        EXPECT_TRUE(message.ends_with(c.ends_with)) << message;
    }
    EXPECT_TRUE(json::read_json<AppPreferences>("  {}\n\t ").has_value());
}

TEST(JsonReader, SyntaxErrorsDoNotQuoteTheInput) {
    const auto value = json::read_json<std::string>(R"({"token": "s3cr3t-value)");
    ASSERT_TRUE(value.has_error());
    EXPECT_EQ(value.error().message.find("s3cr3t"), std::string::npos) << value.error().message;
}

}  // namespace
}  // namespace pellora
