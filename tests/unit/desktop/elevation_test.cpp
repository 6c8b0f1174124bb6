#include "desktop/elevation.hpp"

#include "environment_lookup.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pellora::desktop {
namespace {

using test_support::lookup_in;

TEST(ElevationTest, PkexecArgumentsAreTheCoreThenOnlySetTextVariablesInFixedOrder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> expected;
    };
    const std::string core = "/usr/libexec/pellora/pellora-core";
    const Case cases[] = {
        {"display and xauthority only",
         {{"XAUTHORITY", "/home/u/.Xauthority"}, {"DISPLAY", ":0"}, {"HOME", "/home/u"}},
         {core, "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority"}},
        {"all four, listed out of order",
         {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XAUTHORITY", "/x"},
          {"DISPLAY", ":1"}},
         {core, "DISPLAY=:1", "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000"}},
        {"empty value is forwarded", {{"WAYLAND_DISPLAY", ""}}, {core, "WAYLAND_DISPLAY="}},
        {"non-UTF-8 value is dropped", {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/\xff\xfe/.Xauthority"}}, {core, "DISPLAY=:0"}},
        {"value past the limit is dropped",
         {{"DISPLAY", ":0"}, {"XAUTHORITY", "/" + std::string(forwarded_value_limit, 'a')}}, {core, "DISPLAY=:0"}},
        {"nothing set", {{"PATH", "/usr/bin"}}, {core}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pkexec_arguments(lookup_in(c.environment), core), c.expected) << c.name;
    }
}

// What the core accepts from its command line is what the window sends and nothing more.
TEST(ElevationTest, ForwardedArgumentsAreReadStrictly) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;  // empty: accepted as the same pairs
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"all four", {"DISPLAY=:0", "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000"}, ""},
        {"empty values", {"DISPLAY=", "XDG_RUNTIME_DIR="}, ""},
        {"a value holding '='", {"DISPLAY=host=1:0"}, ""},
        {"another variable", {"LD_PRELOAD=/tmp/x.so"}, "unexpected argument \"LD_PRELOAD\""},
        {"not an assignment", {"--debug"}, "unexpected argument \"--debug\""},
        {"a name in lower case", {"display=:0"}, "unexpected argument \"display\""},
        {"a name given twice", {"DISPLAY=:0", "DISPLAY=:1"}, "DISPLAY given twice"},
        {"a relative runtime directory", {"XDG_RUNTIME_DIR=run/user/0"}, "XDG_RUNTIME_DIR is not an absolute path"},
        {"a relative XAUTHORITY", {"XAUTHORITY=.Xauthority"}, "XAUTHORITY is not an absolute path"},
        {"not UTF-8", {"DISPLAY=\xff"}, "DISPLAY is not text of at most 4096 bytes"},
        {"at the limit", {"DISPLAY=" + std::string(forwarded_value_limit, 'a')}, ""},
        {"past the limit", {"DISPLAY=" + std::string(forwarded_value_limit + 1, 'a')},
         "DISPLAY is not text of at most 4096 bytes"},
    };
    for (const auto& c : cases) {
        const auto read = read_forwarded_arguments(c.arguments);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            std::vector<std::string> joined;
            for (const auto& [name, value] : *read) joined.push_back(name + "=" + value);
            EXPECT_EQ(joined, c.arguments) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message(), c.error) << c.name;
        }
    }
}

TEST(ElevationTest, Utf8ValidationRejectsMalformedSequences) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    constexpr Case cases[] = {
        {"", true},
        {"plain :0", true},
        {"gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x94\x92", true},
        {"\xFF", false},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x9C", false},          // truncated at the end
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(ElevationTest, DisplayFormReplacesInvalidBytes) {
    EXPECT_EQ(display_form("/opt/p\xFFllora"), "/opt/p\xEF\xBF\xBDllora");
    EXPECT_EQ(display_form("/usr/bin/pellora"), "/usr/bin/pellora");
}

}  // namespace
}  // namespace pellora::desktop
