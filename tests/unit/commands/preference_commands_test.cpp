#include "commands/preference_commands.hpp"

#include "registry_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pellora::commands {
namespace {

class PreferenceCommandsTest : public ::testing::Test {
protected:
    PreferenceCommandsTest() { register_preference_commands(harness_.registry); }

    std::string call(std::string name, std::string_view args = "{}") {
        return harness_.call(std::move(name), nlohmann::json::parse(args)).text();
    }

    std::string file_text(std::string_view name) const {
        std::ifstream in(home_.file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::TemporaryDataHome home_;
    testing::RegistryHarness harness_;
};

constexpr std::string_view defaults =
    R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
    R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None","theme":"system"})";

TEST_F(PreferenceCommandsTest, PreferencesRoundTripWithDefaultsForMissingKeys) {
    EXPECT_EQ(call("load_preferences"), defaults);
    EXPECT_EQ(call("save_preferences", R"({"prefs":{"theme":"light","adblock_enabled":true}})"), "null");
    EXPECT_EQ(call("load_preferences"),
              R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
              R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None","theme":"light"})");
    EXPECT_EQ(file_text("preferences.json").find("adblock_enabled"), std::string::npos);
}

TEST_F(PreferenceCommandsTest, WrongTypeIsRejectedAndLeavesTheFile) {
    ASSERT_EQ(call("save_preferences", R"({"prefs":{"theme":"dark"}})"), "null");
    const auto before = file_text("preferences.json");
    EXPECT_EQ(call("save_preferences", R"({"prefs":{"kill_switch_enabled":1}})"),
              R"("invalid args `prefs` for command `save_preferences`: invalid type: integer `1`, expected a boolean")");
    EXPECT_EQ(call("save_preferences", "{}"),
              R"("invalid args `prefs` for command `save_preferences`: command save_preferences missing required key prefs")");
    EXPECT_EQ(file_text("preferences.json"), before);
}

TEST_F(PreferenceCommandsTest, FavoritesKeepOrderAndDuplicatesInLowerCase) {
    EXPECT_EQ(call("load_favorites"), "[]");
    EXPECT_EQ(call("save_favorites", R"({"serverIds":["3F2504E0-4F89-11D3-9A0C-0305E82C3301",)"
                                     R"("00000000-0000-0000-0000-000000000001","3f2504e0-4f89-11d3-9a0c-0305e82c3301"]})"),
              "null");
    EXPECT_EQ(call("load_favorites"), R"(["3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
                                      R"("00000000-0000-0000-0000-000000000001","3f2504e0-4f89-11d3-9a0c-0305e82c3301"])");
    EXPECT_EQ(call("save_favorites", R"({"serverIds":["nope"]})"),
              R"("invalid args `serverIds` for command `save_favorites`: invalid value: string \"nope\", expected a UUID")");
    EXPECT_EQ(call("save_favorites", R"({"serverIds":[]})"), "null");
    EXPECT_EQ(call("load_favorites"), "[]");
}

TEST_F(PreferenceCommandsTest, RecentsNeedEveryKey) {
    constexpr std::string_view recent =
        R"({"server_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","city":"Oslo","country_code":"NO","connected_at":"today"})";
    EXPECT_EQ(call("load_recents"), "[]");
    EXPECT_EQ(call("save_recents", std::string(R"({"recents":[)") + std::string(recent) + "]}"), "null");
    EXPECT_EQ(call("load_recents"), "[" + std::string(recent) + "]");
    EXPECT_EQ(call("save_recents", R"({"recents":[{"server_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","city":"Oslo","country_code":"NO"}]})"),
              R"("invalid args `recents` for command `save_recents`: missing field `connected_at`")");
    EXPECT_EQ(call("load_recents"), "[" + std::string(recent) + "]");
}

TEST_F(PreferenceCommandsTest, SaveFailureIsTheBareMessage) {
    // A file where the data directory should be: the directory cannot be made.
    std::ofstream(home_.path() / "pellora") << "";
    const auto answer = harness_.call("save_favorites", {{"serverIds", nlohmann::json::array()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Cannot create data directory: ")) << answer.text();
}

}  // namespace
}  // namespace pellora::commands
