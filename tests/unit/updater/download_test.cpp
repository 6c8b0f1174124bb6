#include "updater_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace pellora::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::UpdaterHarness;
using testing::read_file;

std::string installer_bytes(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

std::size_t files_in(const std::filesystem::path& directory) {
    if (!std::filesystem::exists(directory)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory), {}));
}

// Every chunk reported once, in order, ending at the whole size; the total is the declared length.
void expect_progress(const std::vector<DownloadProgress>& events, std::uint64_t size, std::uint64_t declared) {
    ASSERT_GE(events.size(), 2u);
    std::uint64_t previous = 0;
    for (const auto& event : events) {
        EXPECT_GT(event.downloaded_bytes, previous);
        previous = event.downloaded_bytes;
        EXPECT_EQ(event.total_bytes, declared);
        EXPECT_DOUBLE_EQ(event.percent, declared ? event.downloaded_bytes * 100.0 / declared : 0.0);
    }
    EXPECT_EQ(events.back().downloaded_bytes, size);
}

TEST(UpdateDownload, StreamsToTheDownloadDirectoryWithProgressPerChunk) {
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "with Content-Length" : "chunked, no length");
        UpdaterHarness harness;
        const std::string body = installer_bytes(200'000);
        harness.announce("/downloads/p.deb", {.body = body, .declare_length = declared, .chunk_size = 20'000,
                                              .pause = std::chrono::milliseconds(5)});
        auto path = harness.download("/downloads/p.deb", "pellora_0.2.0_amd64.deb");
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(*path, (harness.directory() / "pellora_0.2.0_amd64.deb").string());
        EXPECT_EQ(read_file(*path), body);
        expect_progress(harness.progress.events(), body.size(), declared ? body.size() : 0);
        EXPECT_EQ(std::filesystem::status(harness.directory()).permissions(), std::filesystem::perms::owner_all);
    }
}

TEST(UpdateDownload, FileNameTakesOnlyTheFinalComponent) {
    struct Case {
        std::string file_name;
        std::string stored;  // empty: the download fails
        std::string error;
    };
    const Case cases[] = {
        {"x.deb", "x.deb", ""},
        {"../x.deb", "x.deb", ""},
        {"/etc/cron.d/x.deb", "x.deb", ""},
        {"a/b/pellora.AppImage", "pellora.AppImage", ""},
        {"", "", "Failed to create file: Is a directory"},
        {"..", "", "Failed to create file: Is a directory"},
        {"a/..", "", "Failed to create file: Is a directory"},
        {"dir/", "", "Failed to create file: Is a directory"},
    };
    UpdaterHarness harness;
    harness.announce("/downloads/p", {.body = "payload"});
    for (const auto& c : cases) {
        auto path = harness.download("/downloads/p", c.file_name);
        if (c.stored.empty()) {
            ASSERT_FALSE(path) << c.file_name;
            EXPECT_EQ(path.error().message, c.error) << c.file_name;
            continue;
        }
        ASSERT_TRUE(path) << c.file_name << ": " << path.error().message;
        EXPECT_EQ(*path, (harness.directory() / c.stored).string());
        EXPECT_EQ(read_file(*path), "payload");
    }
    EXPECT_FALSE(std::filesystem::exists(harness.root.path() / "etc"));
}

TEST(UpdateDownload, SameNameTwiceLeavesOneFileTheSecondOne) {
    UpdaterHarness harness;
    harness.announce("/downloads/p.deb", {.body = "first-download"});
    ASSERT_TRUE(harness.download("/downloads/p.deb", "p.deb"));
    harness.announce("/downloads/p.deb", {.body = "second"});
    auto path = harness.download("/downloads/p.deb", "p.deb");
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path), "second");
    EXPECT_EQ(files_in(harness.directory()), 1u);
}

TEST(UpdateDownload, WhereTheUrlLeads) {
    UpdaterHarness harness;
    fake::FakeUpdateSite other("localhost");
    // The other host shares no CA with the first: trust both.
    Updater updater(UpdateSettings{.base_url = harness.site.base_url(),
                                   .trusted_ca_pem = harness.site.ca_pem() + other.ca_pem(),
                                   .download_root = harness.root.path()});
    auto announce = [&](const std::string& url, std::uint64_t size) {
        harness.site.set_check({200, testing::update_info_json(url, "p.deb", size), std::nullopt});
        ASSERT_TRUE(harness.runtime.block_on(updater.check_for_updates()));
    };
    auto download = [&](const std::string& url) {
        return harness.runtime.block_on(updater.download_update({}, url, "p.deb"));
    };
    other.serve_file("/mirror/p.deb", {.body = "from-the-mirror"});
    harness.site.serve_reply("/moved", {302, "", other.base_url() + "/mirror/p.deb"});
    harness.site.serve_reply("/to-http", {302, "", fmt::format("http://127.0.0.1:{}/mirror/p.deb", other.port())});

    // An absolute HTTPS URL on another host is fetched as it is.
    const std::string absolute = other.base_url() + "/mirror/p.deb?sig=a%2Fb";
    other.serve_file("/mirror/p.deb", {.body = "from-the-mirror"});
    announce(absolute, 15);
    auto fetched = download(absolute);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(read_file(*fetched), "from-the-mirror");
    EXPECT_THAT(other.requests(), ElementsAre("/mirror/p.deb?sig=a%2Fb"));

    // A redirect to HTTPS is followed; one to plain HTTP is not.
    announce("/moved", 15);
    auto redirected = download("/moved");
    ASSERT_TRUE(redirected) << redirected.error().message;
    EXPECT_EQ(read_file(*redirected), "from-the-mirror");
    announce("/to-http", 15);
    auto downgraded = download("/to-http");
    ASSERT_FALSE(downgraded);
    EXPECT_THAT(downgraded.error().message, StartsWith("Failed to start download: "));
    EXPECT_EQ(other.requests().size(), 2u);

    // Plain HTTP is refused before any request.
    const std::string plain = fmt::format("http://127.0.0.1:{}/mirror/p.deb", other.port());
    announce(plain, 15);
    auto refused = download(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Refusing to download from a non-HTTPS URL: " + plain);
    EXPECT_EQ(other.requests().size(), 2u);
}

TEST(UpdateDownload, OnlyWhatTheCheckAnnounced) {
    UpdaterHarness harness;
    harness.site.serve_file("/downloads/a.deb", {.body = "a"});
    harness.site.serve_file("/downloads/b.deb", {.body = "b"});
    auto before_check = harness.download("/downloads/a.deb");
    ASSERT_FALSE(before_check);
    EXPECT_THAT(before_check.error().message, StartsWith("Refusing a download the update check did not announce: "));
    harness.announce_only("/downloads/a.deb", 1);
    auto other = harness.download("/downloads/b.deb");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message,
              "Refusing a download the update check did not announce: " + harness.site.base_url() + "/downloads/b.deb");
    EXPECT_EQ(harness.site.requests().size(), 1u);  // only the check
}

TEST(UpdateDownload, FailuresLeaveNoFileToInstall) {
    struct Case {
        std::string name;
        fake::ServedFile file;
        std::uint64_t announced;
        std::string error;
    };
    const std::string body = installer_bytes(100'000);
    const Case cases[] = {
        {"cut mid-stream", {.body = body, .chunk_size = 10'000, .cut_after = 30'000}, body.size(),
         "Download stream error: "},
        {"cut mid-stream, no length", {.body = body, .declare_length = false, .chunk_size = 10'000, .cut_after = 30'000},
         body.size(), "Download stream error: "},
        {"declares less than announced", {.body = body.substr(0, 60'000)}, body.size(),
         "Download size does not match the update check: 60000 bytes declared, 100000 announced"},
        {"declares more than announced", {.body = body}, 50'000,
         "Download size does not match the update check: 100000 bytes declared, 50000 announced"},
        {"short of the announced size, no length", {.body = body.substr(0, 60'000), .declare_length = false},
         body.size(), "Download incomplete: received 60000 of the announced 100000 bytes"},
        {"longer than announced, no length", {.body = body, .declare_length = false, .chunk_size = 10'000}, 50'000,
         "Download is larger than the announced 50000 bytes"},
        {"stalls", {.body = body, .chunk_size = 10'000, .stall_after = 20'000}, body.size(),
         "Download stream error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterHarness harness({}, std::chrono::seconds(1));
        harness.site.serve_file("/downloads/p.deb", c.file);
        harness.announce_only("/downloads/p.deb", c.announced);
        auto path = harness.download("/downloads/p.deb");
        ASSERT_FALSE(path);
        EXPECT_THAT(path.error().message, StartsWith(c.error));
        EXPECT_EQ(files_in(harness.directory()), 0u);
    }
}

TEST(UpdateDownload, ServerStatusAndMissingFile) {
    UpdaterHarness harness;
    harness.site.serve_reply("/gone", {410, "", std::nullopt});
    harness.announce_only("/gone", 10);
    auto gone = harness.download("/gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Download server returned status 410");
    harness.announce_only("/nowhere", 10);
    auto missing = harness.download("/nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Download server returned status 404");
    EXPECT_EQ(files_in(harness.directory()), 0u);
}

// The core stops the updater on its way out: a download in flight ends at once, with no file left.
TEST(UpdateDownload, StopEndsADownloadInFlight) {
    UpdaterHarness harness;
    harness.announce("/downloads/p.deb",
                     {.body = installer_bytes(200'000), .chunk_size = 1'000, .pause = std::chrono::milliseconds(50)});
    TextResult<std::string> path = std::string();
    std::thread downloading([&] { path = harness.download("/downloads/p.deb"); });
    while (harness.progress.events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    harness.updater.stop();
    downloading.join();
    ASSERT_FALSE(path);
    EXPECT_THAT(path.error().message, HasSubstr("client shut down"));
    EXPECT_EQ(files_in(harness.directory()), 0u);

    auto refused = harness.download("/downloads/p.deb");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("client shut down"));
}

}  // namespace
}  // namespace pellora::updater
