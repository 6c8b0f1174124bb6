#include "private_tmp.hpp"
#include "updater_fixture.hpp"

#include "app_version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellora::updater {
namespace {

using testing::UpdaterHarness;

TEST(UpdateCheck, AsksForThisVersionOnLinuxAndReturnsTheRecord) {
    UpdaterHarness harness;
    harness.site.set_check({200,
                            R"({"update_available":true,"latest_version":"0.2.0","download_url":"/d/p.deb",)"
                            R"("release_notes":"Faster.","file_name":"p.deb","file_size":1234,"extra":[1]})",
                            std::nullopt});
    auto info = harness.check();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(*info, (UpdateInfo{true, "0.2.0", "/d/p.deb", "Faster.", "p.deb", 1234}));
    EXPECT_THAT(harness.site.requests(),
                ::testing::ElementsAre(fmt::format("/api/update/check?platform=linux&current={}", app_version)));
    EXPECT_EQ(json::write_compact(*info).value(),
              R"({"update_available":true,"latest_version":"0.2.0","download_url":"/d/p.deb",)"
              R"("release_notes":"Faster.","file_name":"p.deb","file_size":1234})");
}

TEST(UpdateCheck, FailuresCarryTheirMessages) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const std::string oversized = R"({"release_notes":")" + std::string(max_check_response_bytes, 'x') + R"("})";
    const Case cases[] = {
        {503, "", "Update server returned status 503"},
        {404, R"({"update_available":false})", "Update server returned status 404"},
        {200, R"({"update_available":false,"latest_version":"0.1.3","download_url":"","file_name":"","file_size":0})",
         "Failed to parse update response: missing field `release_notes`"},
        {200, R"({"update_available":"yes","latest_version":"0.1.3","download_url":"","release_notes":"",)"
              R"("file_name":"","file_size":0})",
         "Failed to parse update response: invalid type: string \"yes\", expected a boolean"},
        {200, R"({"update_available":false,"latest_version":"0.1.3","download_url":"","release_notes":"",)"
              R"("file_name":"","file_size":-1})",
         "Failed to parse update response: invalid value: integer `-1`, expected u64"},
        {200, "not json", "Failed to parse update response: "},
        {200, oversized, "Failed to parse update response: Response too large (over 65536 bytes)"},
    };
    UpdaterHarness harness;
    for (const auto& c : cases) {
        harness.site.set_check({c.status, c.body, std::nullopt});
        auto info = harness.check();
        ASSERT_FALSE(info) << c.body.substr(0, 80);
        EXPECT_THAT(info.error().message, ::testing::StartsWith(c.message)) << c.body.substr(0, 80);
    }
}

TEST(UpdateCheck, UnreachableSiteIsANetworkError) {
    UpdaterHarness harness;
    Updater updater(UpdateSettings{.base_url = "https://127.0.0.1:9", .trusted_ca_pem = harness.site.ca_pem()});
    auto info = harness.runtime.block_on(updater.check_for_updates());
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().message, ::testing::StartsWith("Network error checking for updates: error sending request"));
}

TEST(UpdateSettings, DownloadDirectoryLiesInVarCacheWhateverTheTemporaryDirectory) {
    testing::TemporaryRoot root;
    ::setenv("TMPDIR", root.path().c_str(), 1);
    EXPECT_EQ(Updater(UpdateSettings{}).download_directory(), "/var/cache/pellora-updates");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(Updater(UpdateSettings{.download_root = root.path()}).download_directory(), root.path() / "pellora-updates");
}

TEST(UpdateCheck, SiteThatNeverSpeaksTlsFailsAtTheConnectTimeout) {
    UpdaterHarness harness;
    // Listening, so the TCP handshake completes in the kernel, but never accepting or answering.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Updater updater(UpdateSettings{.base_url = fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port)),
                                   .trusted_ca_pem = harness.site.ca_pem(),
                                   .connect_timeout = std::chrono::milliseconds(300)});
    auto info = harness.runtime.block_on(updater.check_for_updates());
    ::close(listener);
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().message, ::testing::StartsWith("Network error checking for updates: error sending request"));
    EXPECT_THAT(info.error().message, ::testing::HasSubstr("timeout"));
}

// A name server that takes the query and never answers, and a resolver told to wait long for it.
std::string with_silent_name_server(const std::function<std::string()>& body) {
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "binding port 53 failed";
    testing::write_file("/tmp/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    if (::mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return "mounting resolv.conf failed";
    std::string outcome = body();
    ::close(server);
    return outcome;
}

// The resolver alone would wait minutes; the whole check, name lookup included, has its limit.
TEST(UpdateCheck, EndsAtItsTimeLimitWhateverHangs) {
    EXPECT_TRUE(testing::in_private_tmp([] {
        return with_silent_name_server([]() -> std::string {
            runtime::Runtime runtime{2};
            Updater updater(UpdateSettings{.base_url = "https://update.pellora.test", .check_time_limit = std::chrono::seconds(2)});
            const auto started = std::chrono::steady_clock::now();
            auto info = runtime.block_on(updater.check_for_updates());
            const auto took = std::chrono::steady_clock::now() - started;
            if (info) return "the check succeeded";
            if (!info.error().message.starts_with("Network error checking for updates: ")) return info.error().message;
            return took < std::chrono::seconds(30) ? "" : "the check ran past 30 s: " + info.error().message;
        });
    }));

    UpdaterHarness harness;
    harness.site.serve_file("/slow", {.body = std::string(4096, ' '), .declare_length = false, .stall_after = 10});
    harness.site.set_check({302, "", "/slow"});
    Updater updater(UpdateSettings{.base_url = harness.site.base_url(), .trusted_ca_pem = harness.site.ca_pem(),
                                   .check_time_limit = std::chrono::seconds(1)});
    auto info = harness.runtime.block_on(updater.check_for_updates());
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().message, ::testing::HasSubstr("timed out"));
}

}  // namespace
}  // namespace pellora::updater
