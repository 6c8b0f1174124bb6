#include "updater_fixture.hpp"

#include "commands/update_commands.hpp"
#include "recording_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct UpdateCommandsHarness {
    UpdateCommandsHarness() {
        register_update_commands(registry, updater);
    }

    CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return runtime.block_on(registry.call(std::move(name), std::move(args)));
    }

    updater::testing::TemporaryRoot root;
    fake::FakeUpdateSite site;
    runtime::Runtime runtime{2};
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    CommandRegistry registry{runtime.executor(), SharedObjects{}, sink};
    std::shared_ptr<updater::Updater> updater = std::make_shared<updater::Updater>(
        updater::UpdateSettings{.base_url = site.base_url(), .trusted_ca_pem = site.ca_pem(), .download_root = root.path()});
};

TEST(UpdateCommands, CheckDownloadAndInstallThroughTheDispatch) {
    UpdateCommandsHarness harness;
    harness.site.serve_file("/downloads/p.txt", {.body = std::string(30, 'x'), .declare_length = false, .chunk_size = 10,
                                                 .pause = std::chrono::milliseconds(20)});
    harness.site.set_check({200, updater::testing::update_info_json("/downloads/p.txt", "p.txt", 30), std::nullopt});

    auto check = harness.call("check_for_updates");
    ASSERT_TRUE(check.ok) << check.text();
    EXPECT_EQ(check.text(), updater::testing::update_info_json("/downloads/p.txt", "p.txt", 30));

    auto download = harness.call("download_update", {{"downloadUrl", "/downloads/p.txt"}, {"fileName", "p.txt"}});
    ASSERT_TRUE(download.ok) << download.text();
    const std::string path = (harness.root.path() / "pellora-updates" / "p.txt").string();
    EXPECT_EQ(download.text(), nlohmann::json(path).dump());
    auto events = harness.sink->events();
    ASSERT_FALSE(events.empty());
    for (const auto& [name, payload] : events) EXPECT_EQ(name, "update-download-progress");
    EXPECT_EQ(nlohmann::json::parse(events.back().second),
              nlohmann::json::parse(R"({"downloaded_bytes":30,"total_bytes":0,"percent":0.0})"));

    auto install = harness.call("install_update", {{"filePath", path}});
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.text(), R"("Unsupported installer format: .txt")");
}

TEST(UpdateCommands, ArgumentsAreRequired) {
    UpdateCommandsHarness harness;
    EXPECT_EQ(harness.call("download_update", {{"downloadUrl", "/x.deb"}}).text(),
              R"("invalid args `fileName` for command `download_update`: command download_update missing required key fileName")");
    EXPECT_EQ(harness.call("install_update", {{"filePath", 7}}).text(),
              R"("invalid args `filePath` for command `install_update`: invalid type: integer `7`, expected a string")");
    EXPECT_EQ(harness.call("check_for_updates", {{"unused", 1}}).ok, false);  // the site answers 200 with no body
    EXPECT_TRUE(harness.sink->events().empty());
}

}  // namespace
}  // namespace pellora::commands
