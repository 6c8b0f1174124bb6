#include "errors/app_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellora {
namespace {

TEST(AppError, TextForms) {
    struct Case { AppError error; std::string_view text; };
    const Case cases[] = {
        {AppError::auth("bad password"), "Authentication failed: bad password"},
        {AppError::auth(""), "Authentication failed: "},
        {AppError::network("timed out"), "Network error: timed out"},
        {AppError::tunnel("no TUN"), "Tunnel error: no TUN"},
        {AppError::keychain("locked"), "Keychain error: locked"},
        {AppError::already_connected(), "Already connected"},
        {AppError::not_connected(), "Not connected"},
        {AppError::config("Invalid bonding mode: Fast"), "Config error: Invalid bonding mode: Fast"},
        {AppError::unauthorized(), "Session expired"},
        {AppError::other("Cannot find app data directory"), "Cannot find app data directory"},
        {AppError::other("{} stays {}"), "{} stays {}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(AppError, SerializesAsBareJsonStringWithEscapes) {
    struct Case { AppError error; std::string_view json; };
    const Case cases[] = {
        {AppError::not_connected(), R"("Not connected")"},
        {AppError::other("say \"hi\"\nnext\tline\\"), R"("say \"hi\"\nnext\tline\\")"},
        {AppError::network("\x01"), R"("Network error: \u0001")"},
    };
    for (const auto& c : cases) {
        const nlohmann::json j = c.error.serialize();
        EXPECT_TRUE(j.is_string());
        EXPECT_EQ(j.dump(), c.json);
        EXPECT_EQ(nlohmann::json::parse(j.dump()).get<std::string>(), c.error.message());
    }
}

TEST(AppError, ResultValueThrowsTheError) {
    Result<int> failed = AppError::tunnel("down");
    ASSERT_TRUE(failed.has_error());
    try {
        (void)failed.value();
        FAIL() << "value() on an error must throw";
    } catch (const AppErrorException& e) {
        EXPECT_EQ(e.error, AppError::tunnel("down"));
        EXPECT_STREQ(e.what(), "Tunnel error: down");
    }
}

}  // namespace
}  // namespace pellora
