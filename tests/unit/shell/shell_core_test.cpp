#include "logging/log.hpp"
#include "app/deep_links.hpp"
#include "app/settings.hpp"
#include "shell/bundle.hpp"
#include "shell/navigation.hpp"
#include "shell/ui_scheme.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace pellora::shell {

std::span<const BundleFile> unit_fixture_bundle();

namespace {

TEST(BundleTest, PathsResolveToTheirFileOrIndex) {
    const Bundle bundle(unit_fixture_bundle());
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},           {"/index.html", "/index.html"}, {"/servers", "/index.html"},
        {"/x/y", "/index.html"},        {"/assets/a.js", "/assets/a.js"}, {"/assets/a.js/", "/index.html"},
        {"/ASSETS/a.js", "/index.html"}, {"/assets/../assets/a.js", "/index.html"}, {"", "/index.html"},
    };
    for (const auto& [path, served] : cases) {
        const auto* file = bundle.resolve(path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(file->path, served) << path;
    }
    EXPECT_EQ(inflate(*bundle.find("/index.html")), "<!doctype html><title>t</title>\n");
    EXPECT_EQ(inflate(*bundle.find("/assets/i.png")), "\x89PNG fake");
}

TEST(BundleTest, WithoutIndexNothingResolvesAndCorruptEntriesInflateToNothing) {
    const unsigned char garbage[] = {1, 2, 3, 4};
    const BundleFile files[] = {{"/a.js", garbage, 10}};
    const Bundle bundle(files);
    EXPECT_EQ(bundle.resolve("/"), nullptr);
    EXPECT_EQ(bundle.resolve("/a.js"), &files[0]);
    EXPECT_EQ(inflate(files[0]), "");
    // A valid stream whose length disagrees with the table is refused as well.
    const Bundle real(unit_fixture_bundle());
    BundleFile wrong = *real.find("/index.html");
    wrong.size += 1;
    EXPECT_EQ(inflate(wrong), "");
}

TEST(BundleTest, MimeTypesByExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-BaipweEl.js", "text/javascript; charset=utf-8"},
        {"/assets/index-CQYptNcz.css", "text/css; charset=utf-8"},
        {"/world-110m.json", "application/json"},
        {"/icon.png", "image/png"},
        {"/font.woff2", "font/woff2"},
        {"/assets.d/noextension", "application/octet-stream"},
        {"/x.JS", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

TEST(PolicyTest, ConnectSourcesAreTheProbeOrigins) {
    const std::pair<std::string_view, std::string_view> origins[] = {
        {"https://connectivitycheck.gstatic.com", "https://connectivitycheck.gstatic.com"},
        {"https://httpbin.org/anything?x=1", "https://httpbin.org"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"ftp://example.org", ""},
        {"https://", ""},
        {"https://a.org; script-src *", ""},
        {"https://a.org'", ""},
    };
    for (const auto& [base, origin] : origins) EXPECT_EQ(origin_of(base), origin) << base;

    EXPECT_EQ(content_security_policy({"https://connectivitycheck.gstatic.com", "https://httpbin.org"}),
              "default-src 'self'; script-src 'self'; connect-src https://connectivitycheck.gstatic.com "
              "https://httpbin.org; img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "object-src 'none'; frame-src 'none'");
    EXPECT_NE(content_security_policy({"bad", "https://x.org; script-src *"}).find("connect-src 'none';"), std::string::npos);
}

TEST(NavigationTest, OnlyWebMailAndPhoneLinksLeaveForTheBrowser) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://example.org/", true}, {"HTTP://example.org/", true}, {"mailto:a@b.c", true}, {"tel:+123", true},
        {"file:///etc/passwd", false},  {"javascript:alert(1)", false}, {"pellora://auth/callback", false},
        {"pellora-ui://app/", false},   {"data:text/html,x", false},     {"about:blank", false}, {"", false},
    };
    for (const auto& [uri, external] : cases) EXPECT_EQ(opens_externally(uri), external) << uri;
    EXPECT_TRUE(is_ui_uri("pellora-ui://app/servers"));
    EXPECT_FALSE(is_ui_uri("pellora-ui://other/"));
    EXPECT_FALSE(is_ui_uri("pellora-ui://app.evil/"));
}

struct RecordingSink : commands::EventSink {
    void emit(std::string_view event, nlohmann::json payload) override { events.emplace_back(event, payload); }
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(DeepLinkTest, CallbacksBecomeOneEventEachInOrder) {
    struct Case {
        std::vector<std::string> urls;
        std::vector<std::string> forwarded;
    };
    const Case cases[] = {
        {{"pellora://auth/callback?code=abc123"}, {"pellora://auth/callback?code=abc123"}},
        {{"pellora://other/path?next=auth/callback"}, {"pellora://other/path?next=auth/callback"}},
        {{"pellora://settings"}, {}},
        {{"pellora://auth/callback?code=1", "pellora://x", "pellora://auth/callback?code=2"},
         {"pellora://auth/callback?code=1", "pellora://auth/callback?code=2"}},
        {{"pellora://auth/callback?code=1", "not a url"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        app::handle_deep_links(c.urls, sink);
        std::vector<std::string> forwarded;
        for (const auto& [event, payload] : sink.events) {
            EXPECT_EQ(event, "oauth-callback");
            forwarded.push_back(payload.get<std::string>());
        }
        EXPECT_EQ(forwarded, c.forwarded) << (c.urls.empty() ? "" : c.urls.front());
    }
}

TEST(DeepLinkTest, LogLineLeavesOutTheOneTimeCode) {
    logging::CaptureSink logs;
    RecordingSink sink;
    app::handle_deep_links({"pellora://auth/callback?code=secret-code#frag"}, sink);
    const auto lines = logs.with_message("Deep link received");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("urls"), R"(["pellora://auth/callback"])");
    for (const auto& record : logs.records())
        for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find("secret-code"), std::string::npos);
}

TEST(SettingsTest, EnvironmentOverridesTheBuiltInBackend) {
    const auto ca = testing::TempDir() + "/shell-settings-ca.pem";
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::map<std::string, std::string> values{{"PELLORA_BACKEND_URL", "https://10.0.0.1:8443"},
                                              {"PELLORA_BACKEND_API_KEY", "lab-key"},
                                              {"PELLORA_BACKEND_CA_FILE", ca}};
    const app::EnvironmentLookup lookup = [&](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    auto settings = app::backend_settings(lookup);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->base_url, "https://10.0.0.1:8443");
    EXPECT_EQ(settings->api_key, "lab-key");
    EXPECT_TRUE(settings->trusted_ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));

    values["PELLORA_BACKEND_CA_FILE"] = "/nonexistent/ca.pem";
    EXPECT_FALSE(app::backend_settings(lookup));

    values.clear();
    settings = app::backend_settings(lookup);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->base_url, supabase::default_base_url);
    EXPECT_EQ(settings->api_key, supabase::default_api_key);
    EXPECT_TRUE(settings->trusted_ca_pem.empty());
}

// The file is the one way to redirect the core; another account must not be able to write it.
TEST(SettingsTest, CoreSettingsComeOnlyFromAFileOfRootsAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "the fixtures hand files to another account";
    const std::string directory = testing::TempDir() + "/core-settings";
    std::filesystem::create_directories(directory);
    ::chmod(directory.c_str(), 0755);
    struct Case {
        const char* name;
        std::string text;
        uid_t owner;
        mode_t mode;
        bool loads;
    };
    const Case cases[] = {
        {"root's own", "# lab\nPELLORA_UPDATE_URL=https://10.0.0.2:8443\n\n", 0, 0644, true},
        {"another account's", "PELLORA_UPDATE_URL=https://10.0.0.2:8443\n", 65534, 0644, false},
        {"writable by the group", "PELLORA_UPDATE_URL=https://10.0.0.2:8443\n", 0, 0664, false},
        {"an unknown name", "OPENSSL_CONF=/tmp/x\n", 0, 0644, false},
        {"a line without a value", "PELLORA_UPDATE_URL\n", 0, 0644, false},
        {"too large", std::string(64 * 1024 + 1, '#'), 0, 0644, false},
    };
    for (const auto& c : cases) {
        const std::string file = directory + "/pellora";
        std::filesystem::remove(file);
        std::ofstream(file) << c.text;
        ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto settings = app::load_core_settings(file);
        ASSERT_EQ(settings.has_value(), c.loads) << c.name;
        if (settings) EXPECT_EQ((*settings)("PELLORA_UPDATE_URL"), "https://10.0.0.2:8443") << c.name;
    }

    auto absent = app::load_core_settings(directory + "/absent");
    ASSERT_TRUE(absent);
    EXPECT_EQ((*absent)("PELLORA_BACKEND_URL"), std::nullopt);
}

TEST(SettingsTest, ACaFileAnotherAccountCanWriteIsRefused) {
    const auto ca = testing::TempDir() + "/shell-settings-foreign-ca.pem";
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    ASSERT_EQ(::chmod(ca.c_str(), 0666), 0);
    const app::EnvironmentLookup lookup = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "PELLORA_UPDATE_CA_FILE") return ca;
        return std::nullopt;
    };
    auto settings = app::update_settings(lookup);
    ASSERT_FALSE(settings);
    EXPECT_NE(settings.error().message().find("writable by no one else"), std::string::npos);
}

}  // namespace
}  // namespace pellora::shell
