#include "desktop/elevation.hpp"

#include "environment_lookup.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pellora::desktop {
namespace {

using test_support::lookup_in;

TEST(ElevationTest, PkexecArgumentsForwardOnlySetTextVariablesInFixedOrder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    };
    const std::string exe = "/opt/pellora/pellora";
    const Case cases[] = {
        {"display and xauthority only",
         {{"XAUTHORITY", "/home/u/.Xauthority"}, {"DISPLAY", ":0"}, {"HOME", "/home/u"}},
         {},
         {"env", "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", exe}},
        {"all four, listed out of order",
         {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XAUTHORITY", "/x"},
          {"DISPLAY", ":1"}},
         {},
         {"env", "DISPLAY=:1", "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000", exe}},
        {"empty value is forwarded", {{"WAYLAND_DISPLAY", ""}}, {}, {"env", "WAYLAND_DISPLAY=", exe}},
        {"non-UTF-8 value is dropped",
         {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/\xff\xfe/.Xauthority"}},
         {},
         {"env", "DISPLAY=:0", exe}},
        {"arguments pass unchanged",
         {},
         {"pellora://auth/callback?code=x&state=y", "two words", "", "'quoted' \"too\""},
         {"env", exe, "pellora://auth/callback?code=x&state=y", "two words", "", "'quoted' \"too\""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pkexec_arguments(lookup_in(c.environment), exe, c.arguments), c.expected) << c.name;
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
