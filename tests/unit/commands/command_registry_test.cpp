#include "commands/command_registry.hpp"

#include "recording_sink.hpp"
#include "runtime_test_support.hpp"

#include "runtime/watch.hpp"
#include "state/app_preferences.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

namespace pellora::commands {
namespace {

using testing::RecordingSink;

// A table shaped like the real one: the same argument kinds under the same keys, with bodies that
// report what they received, so the dispatch can be checked apart from the real bodies.
class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() : registry_(runtime_.executor(), SharedObjects{}, sink_) {
        registry_.add(
            "login",
            [](CommandContext, std::string email, std::string password) -> runtime::Task<Result<std::string>> {
                co_return email + "/" + password;
            },
            Arg<std::string>{"email"}, Arg<std::string>{"password"});
        registry_.add(
            "connect",
            [](CommandContext context, std::optional<Uuid> entry, std::optional<Uuid> exit)
                -> runtime::Task<Result<json::OrderedJson>> {
                context.emit("connection-state-changed", "connecting");
                co_return json::OrderedJson{{"entry", entry}, {"exit", exit}};
            },
            OptionalArg<Uuid>{"entryServerId"}, OptionalArg<Uuid>{"exitServerId"});
        registry_.add(
            "toggle_channel_enabled",
            [](CommandContext, std::uint16_t id, bool enabled) -> runtime::Task<Result<json::OrderedJson>> {
                co_return json::OrderedJson{id, enabled};
            },
            Arg<std::uint16_t>{"channelId"}, Arg<bool>{"enabled"});
        registry_.add("disconnect", [](CommandContext) -> runtime::Task<Result<void>> {
            co_return AppError::not_connected();
        });
        registry_.add("throws", [](CommandContext) -> runtime::Task<Result<void>> {
            throw std::runtime_error("boom");
            co_return Result<void>{};
        });
        registry_.add("wait_for_gate", [gate = gate_](CommandContext) -> runtime::Task<Result<std::string>> {
            co_await gate->changed(0);
            co_return "late";
        });
    }

    CommandAnswer call(std::string name, std::string_view args) {
        return runtime_.block_on(registry_.call(std::move(name), nlohmann::json::parse(args)));
    }

    // As the window sends them: parsed text, so repeated keys are still visible.
    CommandAnswer call_text(std::string name, std::string_view args) {
        auto document = json::Document::parse(args);
        if (!document) return CommandAnswer::failure(document.error().message);
        return runtime_.block_on(registry_.call(std::move(name), std::move(*document)));
    }

    std::shared_ptr<runtime::WatchCell<bool>> gate_ = std::make_shared<runtime::WatchCell<bool>>(false);
    runtime::Runtime runtime_{2};
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    CommandRegistry registry_;
};

TEST_F(RegistryTest, AnswersEachRequestWithItsResultOrRejection) {
    struct Case {
        const char* name;
        const char* args;
        bool ok;
        const char* answer;
    };
    const Case cases[] = {
        {"Connect", "{}", false, R"("Command Connect not found")"},
        {"connect ", "{}", false, R"("Command connect  not found")"},
        {"login", R"({"email":"a@b.c"})", false,
         R"("invalid args `password` for command `login`: command login missing required key password")"},
        {"login", R"({"password":"pw"})", false,
         R"("invalid args `email` for command `login`: command login missing required key email")"},
        {"login", R"({"email":"a@b.c","password":7})", false,
         R"("invalid args `password` for command `login`: invalid type: integer `7`, expected a string")"},
        {"login", R"({"email":"a@b.c","password":"pw","remember":true})", true, R"("a@b.c/pw")"},
        {"connect", "{}", true, R"({"entry":null,"exit":null})"},
        {"connect", R"({"entryServerId":null})", true, R"({"entry":null,"exit":null})"},
        {"connect", R"({"entryServerId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"})", true,
         R"({"entry":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","exit":null})"},
        {"connect", R"({"entryServerId":"abc"})", false,
         R"("invalid args `entryServerId` for command `connect`: invalid value: string \"abc\", expected a UUID")"},
        {"connect", R"({"exitServerId":12})", false,
         R"("invalid args `exitServerId` for command `connect`: invalid type: integer `12`, expected a UUID string")"},
        {"toggle_channel_enabled", R"({"channelId":65535,"enabled":false})", true, "[65535,false]"},
        {"toggle_channel_enabled", R"({"channelId":70000,"enabled":true})", false,
         R"("invalid args `channelId` for command `toggle_channel_enabled`: invalid value: integer `70000`, expected u16")"},
        {"toggle_channel_enabled", R"({"channelId":-1,"enabled":true})", false,
         R"("invalid args `channelId` for command `toggle_channel_enabled`: invalid value: integer `-1`, expected u16")"},
        // The first failing parameter in declared order is the one reported.
        {"toggle_channel_enabled", R"({"enabled":"yes"})", false,
         R"("invalid args `channelId` for command `toggle_channel_enabled`: command toggle_channel_enabled missing required key channelId")"},
        {"disconnect", R"({"unused":1})", false, R"("Not connected")"},
        {"throws", "{}", false, R"("boom")"},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.name, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args;
        EXPECT_EQ(answer.text(), c.answer) << c.name << " " << c.args;
    }
}

TEST_F(RegistryTest, ArgumentsWithARepeatedKeyAreRefused) {
    registry_.add(
        "save_preferences",
        [](CommandContext, AppPreferences prefs) -> runtime::Task<Result<std::string>> { co_return prefs.theme; },
        Arg<AppPreferences>{"prefs"});
    struct Case {
        const char* name;
        const char* args;
        bool ok;
        const char* answer;
    };
    const Case cases[] = {
        {"login", R"({"email":"a@b.c","password":"pw","password":"other"})", false,
         R"("invalid args `password` for command `login`: duplicate field `password`")"},
        {"connect", R"({"entryServerId":null,"entryServerId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})", false,
         R"("invalid args `entryServerId` for command `connect`: duplicate field `entryServerId`")"},
        {"save_preferences", R"({"prefs":{"theme":"dark","theme":"light"}})", false,
         R"("invalid args `prefs` for command `save_preferences`: duplicate field `theme`")"},
        // Keys the command does not name are skipped, repeated or not.
        {"login", R"({"email":"a@b.c","password":"pw","extra":1,"extra":2})", true, R"("a@b.c/pw")"},
        {"save_preferences", R"({"prefs":{"theme":"dark"}})", true, R"("dark")"},
    };
    for (const auto& c : cases) {
        const auto answer = call_text(c.name, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args;
        EXPECT_EQ(answer.text(), c.answer) << c.name << " " << c.args;
    }
    EXPECT_TRUE(sink_->events().empty()) << "no body ran for a refused connect";
}

TEST_F(RegistryTest, RejectedRequestNeverRunsTheBody) {
    EXPECT_FALSE(call("connect", R"({"entryServerId":"abc"})").ok);
    EXPECT_TRUE(sink_->events().empty());
    EXPECT_TRUE(call("connect", "{}").ok);
    EXPECT_EQ(sink_->events().size(), 1u);
}

TEST_F(RegistryTest, ArgumentsThatAreNotAnObjectCountAsNoKeys) {
    EXPECT_EQ(call("login", "null").text(),
              R"("invalid args `email` for command `login`: command login missing required key email")");
    EXPECT_TRUE(call("connect", "[]").ok);
}

TEST_F(RegistryTest, OverlappingRequestsAnswerInCompletionOrder) {
    std::mutex mutex;
    std::vector<std::string> answers;
    auto record = [&](CommandAnswer answer) {
        std::lock_guard lock(mutex);
        answers.push_back(answer.text());
    };
    auto answered = [&](std::size_t count) {
        return pellora::testing::eventually([&] {
            std::lock_guard lock(mutex);
            return answers.size() == count;
        });
    };
    registry_.dispatch("wait_for_gate", {}, record);
    registry_.dispatch("login", {{"email", "a"}, {"password", "b"}}, record);
    ASSERT_TRUE(answered(1));
    registry_.dispatch("Connect", {}, record);
    ASSERT_TRUE(answered(2));
    gate_->set(true);
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(answers, (std::vector<std::string>{R"("a/b")", R"("Command Connect not found")", R"("late")"}));
}

TEST_F(RegistryTest, ListsExactlyTheRegisteredNames) {
    EXPECT_TRUE(registry_.contains("login"));
    EXPECT_FALSE(registry_.contains("Login"));
    EXPECT_EQ(registry_.names().size(), 6u);
}

TEST_F(RegistryTest, ListsEachCommandsArgumentKeysInDeclaredOrder) {
    const auto keys = [&](std::string_view name) {
        std::vector<std::string> out;
        for (const auto& arg : registry_.argument_keys(name)) out.push_back(arg.key + (arg.optional ? "?" : ""));
        return out;
    };
    EXPECT_EQ(keys("login"), (std::vector<std::string>{"email", "password"}));
    EXPECT_EQ(keys("connect"), (std::vector<std::string>{"entryServerId?", "exitServerId?"}));
    EXPECT_EQ(keys("toggle_channel_enabled"), (std::vector<std::string>{"channelId", "enabled"}));
    EXPECT_TRUE(keys("disconnect").empty());
    EXPECT_TRUE(keys("no_such_command").empty());
}

}  // namespace
}  // namespace pellora::commands
