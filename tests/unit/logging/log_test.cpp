#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace pellora::logging {
namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LogFilter, EnvironmentDecidesLevels) {
    constexpr std::string_view tunnel = "pellora_client_lib::tunnel";
    struct Case {
        const char* value;  // nullptr: unset
        bool debug, info, warn, error;
    };
    const Case cases[] = {
        {nullptr, false, true, true, true},
        {"", false, true, true, true},
        {"garbage", false, true, true, true},
        {"info,,=", false, true, true, true},
        {"debug", true, true, true, true},
        {"DEBUG", true, true, true, true},
        {"warn", false, false, true, true},
        {"error", false, false, false, true},
        {"off", false, false, false, false},
        {"error,pellora_client_lib::tunnel=debug", true, true, true, true},
        {"debug,pellora_client_lib=warn", false, false, true, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SPDLOG_LEVEL", c.value);
        const Filter f = Filter::from_environment();
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(f.enabled(Level::Debug, tunnel), c.debug);
        EXPECT_EQ(f.enabled(Level::Info, tunnel), c.info);
        EXPECT_EQ(f.enabled(Level::Warn, tunnel), c.warn);
        EXPECT_EQ(f.enabled(Level::Error, tunnel), c.error);
    }
}

TEST(LogFilter, OverrideMatchesWholeModulePathSegments) {
    const auto f = Filter::parse("warn,pellora_client_lib::tunnel=debug");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Debug, "pellora_client_lib::tunnel::bonding"));
    EXPECT_FALSE(f->enabled(Level::Debug, "pellora_client_lib::tunnelx"));
    EXPECT_FALSE(f->enabled(Level::Info, "pellora_client_lib::state"));
}

TEST(Logger, CapturedRecordCarriesTargetMessageAndFields) {
    CaptureSink sink;
    const Logger log{"tunnel"};
    log.warn("Failed to set DNS", {{"error", "resolvectl missing"}, {"attempt", 2}});
    const auto records = sink.with_message("Failed to set DNS");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "pellora_client_lib::tunnel");
    EXPECT_EQ(records[0].field("error"), "resolvectl missing");
    EXPECT_EQ(records[0].field("attempt"), "2");
    EXPECT_EQ(records[0].field("missing"), std::nullopt);
}

TEST(Logger, LineFormatQuotesValuesThatNeedIt) {
    EXPECT_EQ(format_event("pellora_client_lib::x", "Started", {{"port", 9898}, {"dir", "/tmp/a b"}, {"e", ""}}),
              R"(pellora_client_lib::x: Started port=9898 dir="/tmp/a b" e="")");
}

TEST(Logger, SecondInstallIsRefused) {
    ASSERT_TRUE(install(*Filter::parse("off")).has_value());
    const auto second = install(*Filter::parse("info"));
    ASSERT_TRUE(second.has_error());
    EXPECT_EQ(second.error().message(), "Unable to install global subscriber");
}

}  // namespace
}  // namespace pellora::logging
