// The desktop proxy switch, the QUIC rule and the start-up clean-up against fake programs.
#include "adblock/crash_guard/crash_guard.hpp"
#include "adblock/quic/quic_blocker.hpp"
#include "adblock/sysproxy/system_proxy.hpp"
#include "fake_programs.hpp"
#include "logging/log.hpp"
#include "refusing_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace pellora::adblock {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakePrograms;
using testing::quic_rule_text;

const std::vector<std::string> kEnableCalls = {
    "gsettings set org.gnome.system.proxy mode 'manual'",
    "gsettings set org.gnome.system.proxy.http host 127.0.0.1",
    "gsettings set org.gnome.system.proxy.http port 9898",
    "gsettings set org.gnome.system.proxy.https host 127.0.0.1",
    "gsettings set org.gnome.system.proxy.https port 9898",
};

TEST(SystemProxy, EnableSetsModeThenHostsAndPortsAndDisableResetsOnlyTheMode) {
    FakePrograms fake;
    logging::CaptureSink logs;
    sysproxy::SystemProxy proxy("127.0.0.1", 9898, fake.commands());
    proxy.disable();
    EXPECT_THAT(fake.calls(), IsEmpty());
    EXPECT_THAT(logs.with_message("System proxy disabled"), IsEmpty());

    proxy.enable();
    EXPECT_EQ(fake.calls(), kEnableCalls);
    ASSERT_EQ(logs.with_message("System proxy enabled").size(), 1u);
    EXPECT_EQ(logs.with_message("System proxy enabled")[0].field("addr"), "127.0.0.1:9898");
    EXPECT_EQ(::getenv("http_proxy"), nullptr) << "the process environment is never changed";

    fake.clear_calls();
    proxy.disable();
    EXPECT_THAT(fake.calls(), ElementsAre("gsettings set org.gnome.system.proxy mode 'none'"));
    EXPECT_FALSE(proxy.enabled());
}

TEST(SystemProxy, RefusedModeSkipsHostAndPortYetCountsAsEnabled) {
    FakePrograms fake;
    fake.fail("gsettings", "No such schema");
    sysproxy::SystemProxy proxy("127.0.0.1", 9898, fake.commands());
    proxy.enable();
    EXPECT_THAT(fake.calls(), ElementsAre("gsettings set org.gnome.system.proxy mode 'manual'"));
    EXPECT_TRUE(proxy.enabled());
}

TEST(SystemProxy, WithoutADesktopUserNothingRunsAndAWarningSaysSo) {
    FakePrograms fake;
    logging::CaptureSink logs;
    {
        sysproxy::SystemProxy proxy("127.0.0.1", 9898, fake.commands(/*desktop_user=*/false));
        proxy.enable();
        EXPECT_TRUE(proxy.enabled());
    }
    EXPECT_THAT(fake.calls(), IsEmpty());
    EXPECT_EQ(logs.with_message("No desktop user: the desktop proxy setting is left alone").size(), 1u);
}

TEST(SystemProxy, DestroyedWhileEnabledRestoresTheSetting) {
    FakePrograms fake;
    logging::CaptureSink logs;
    {
        sysproxy::SystemProxy proxy("127.0.0.1", 9898, fake.commands());
        proxy.enable();
        fake.clear_calls();
    }
    EXPECT_THAT(fake.calls(), ElementsAre("gsettings set org.gnome.system.proxy mode 'none'"));
    std::vector<std::string> messages;
    for (const auto& record : logs.records()) messages.push_back(record.message);
    EXPECT_THAT(messages, ::testing::IsSupersetOf({"SystemProxy dropped while still enabled \u2014 restoring system proxy settings",
                                                  "System proxy disabled"}));
}

TEST(QuicBlocker, EnableAddsOneRuleEachAndASecondEnableRunsNothing) {
    FakePrograms fake;
    logging::CaptureSink logs;
    quic::QuicBlocker blocker(fake.commands());
    ASSERT_TRUE(blocker.enable());
    ASSERT_TRUE(blocker.enable());
    EXPECT_THAT(fake.calls(), ElementsAre("iptables -A " + quic_rule_text(), "ip6tables -A " + quic_rule_text()));
    EXPECT_EQ(logs.with_message("QUIC blocker already active").size(), 1u);
    EXPECT_EQ(logs.with_message("QUIC blocker already active")[0].level, logging::Level::Debug);

    fake.clear_calls();
    blocker.disable();
    EXPECT_THAT(fake.calls(), ElementsAre("iptables -D " + quic_rule_text(), "ip6tables -D " + quic_rule_text()));
    EXPECT_EQ(logs.with_message("QUIC/HTTP3 blocking disabled (UDP:443 drop rule removed)").size(), 1u);
}

TEST(QuicBlocker, FailuresOfEachFirewallProgram) {
    struct Case {
        const char* name;
        std::function<void(const FakePrograms&)> arrange;
        std::string error;  // empty: enable succeeds
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"iptables refuses", [](const FakePrograms& f) { f.fail("iptables", "iptables: No chain/target/match by that name.\n"); },
         "Failed to add iptables QUIC block rule: iptables: No chain/target/match by that name.\n", nullptr},
        {"iptables missing", [](const FakePrograms& f) { f.remove("iptables"); },
         "Failed to run iptables: No such file or directory", nullptr},
        {"ip6tables missing", [](const FakePrograms& f) { f.remove("ip6tables"); }, "",
         "Could not add ip6tables QUIC rule (IPv6 may not be available)"},
        {"ip6tables refuses", [](const FakePrograms& f) { f.fail("ip6tables", "no IPv6\n"); }, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fake;
        logging::CaptureSink logs;
        c.arrange(fake);
        quic::QuicBlocker blocker(fake.commands());
        auto enabled = blocker.enable();
        if (c.error.empty()) {
            EXPECT_TRUE(enabled);
            EXPECT_TRUE(blocker.active());
        } else {
            ASSERT_FALSE(enabled);
            EXPECT_EQ(enabled.error().message(), c.error);
            fake.clear_calls();
            blocker.disable();
            EXPECT_THAT(fake.calls(), IsEmpty()) << "nothing was added, so nothing is removed";
        }
        EXPECT_EQ(logs.with_message(c.warning ? c.warning : "-").size(), c.warning ? 1u : 0u);
    }
}

// An undo that cannot run (no descriptor for its pipes looks the same: the program never starts) is
// retried, then reported; the change stays recorded, so the next disable tries again.
TEST(SystemSwitches, AnUndoThatCannotRunIsRetriedReportedAndKeptForTheNextTry) {
    FakePrograms fake;
    sysproxy::SystemProxy proxy("127.0.0.1", 9898, fake.commands());
    quic::QuicBlocker blocker(fake.commands());
    proxy.enable();
    ASSERT_TRUE(blocker.enable());
    fake.clear_calls();
    fake.remove("gsettings");
    fake.remove("iptables");
    const auto restored = proxy.disable();
    const auto removed = blocker.disable();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), "The desktop proxy setting could not be restored");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "The QUIC firewall rule could not be removed");
    EXPECT_TRUE(proxy.enabled());
    EXPECT_TRUE(blocker.active());
    EXPECT_THAT(fake.calls(), ElementsAre("ip6tables -D " + quic_rule_text()));

    FakePrograms working;
    sysproxy::SystemProxy retried_proxy("127.0.0.1", 9898, working.commands());
    quic::QuicBlocker retried_blocker(working.commands());
    retried_proxy.enable();
    ASSERT_TRUE(retried_blocker.enable());
    working.clear_calls();
    working.fail("iptables", "iptables: Bad rule (does a matching rule exist in that chain?).\n");
    // The delete fails, yet the check finds no such rule (exit status 1): gone all the same.
    EXPECT_TRUE(retried_blocker.disable());
    EXPECT_THAT(working.calls(), ElementsAre("iptables -D " + quic_rule_text(), "iptables -C " + quic_rule_text(),
                                             "ip6tables -D " + quic_rule_text()));
    EXPECT_FALSE(retried_blocker.active());
}

TEST(QuicBlocker, DestroyedWhileActiveRemovesTheRule) {
    FakePrograms fake;
    logging::CaptureSink logs;
    {
        quic::QuicBlocker blocker(fake.commands());
        ASSERT_TRUE(blocker.enable());
        fake.clear_calls();
    }
    EXPECT_THAT(fake.calls(), ElementsAre("iptables -D " + quic_rule_text(), "ip6tables -D " + quic_rule_text()));
    EXPECT_EQ(logs.with_message("QuicBlocker dropping \u2014 removing QUIC block rules").size(), 1u);
}

// The start-up clean-up reads the desktop setting (as the desktop user) and the IPv4 listing.
TEST(StaleCleanup, RepairsOnlyWhatPointsAtADeadProxyOfOurs) {
    const std::string reset = "gsettings set org.gnome.system.proxy mode 'none'";
    const std::string listing_with_rule =
        "Chain OUTPUT (policy ACCEPT)\nnum  target prot opt source destination\n"
        "1    DROP   17   --  0.0.0.0/0 0.0.0.0/0 udp dpt:443 mark match ! 0x50454c /* Pellora-BlockQUIC */\n";
    struct Case {
        const char* name;
        const char* mode;
        const char* host;
        const char* port;
        bool listener;
        bool rule_left;
        bool proxy_reset;
    };
    const std::vector<Case> cases = {
        {"nothing left", "'none'", "''", "0", false, false, false},
        {"our proxy, nobody listening", "'manual'", "'127.0.0.1'", "9898", false, false, true},
        {"our proxy and our rule", "'manual'", "'127.0.0.1'", "9898", false, true, true},
        {"our proxy, someone listening", "'manual'", "'127.0.0.1'", "9898", true, false, false},
        {"another proxy", "'manual'", "'10.0.0.1'", "3128", false, false, false},
        {"another port", "'manual'", "'127.0.0.1'", "8080", false, false, false},
        {"only the rule", "'none'", "'127.0.0.1'", "9898", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fake;
        logging::CaptureSink logs;
        fake.answer("gsettings get org.gnome.system.proxy mode", std::string(c.mode) + "\n");
        for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            fake.answer(std::string("gsettings get ") + schema + " host", std::string(c.host) + "\n");
            fake.answer(std::string("gsettings get ") + schema + " port", std::string(c.port) + "\n");
        }
        if (c.rule_left) fake.answer("iptables -L OUTPUT -n --line-numbers", listing_with_rule);
        // A port of our own stands for 9898, so the host's loopback is never contended.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        const pellora::testing::RefusingPort refusing;
        const boost::asio::ip::tcp::endpoint addr(boost::asio::ip::make_address("127.0.0.1"),
                                                  c.listener ? acceptor.local_endpoint().port() : refusing.port());
        const std::string port = std::to_string(addr.port());
        if (std::string(c.port) == "9898") {
            for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
                fake.answer(std::string("gsettings get ") + schema + " port", port + "\n");
            }
        }

        crash_guard::cleanup_stale_proxy(fake.commands(), addr);

        const auto calls = fake.calls();
        const bool reset_ran = std::find(calls.begin(), calls.end(), reset) != calls.end();
        EXPECT_EQ(reset_ran, c.proxy_reset);
        EXPECT_EQ(logs.with_message("Detected stale proxy environment variable from previous crash \u2014 clearing").size(),
                  c.proxy_reset ? 1u : 0u);
        const std::vector<std::string> removals = {"iptables -D " + quic_rule_text(), "ip6tables -D " + quic_rule_text()};
        std::vector<std::string> firewall;
        for (const auto& call : calls) {
            if (call.starts_with("iptables -D") || call.starts_with("ip6tables -D")) firewall.push_back(call);
        }
        EXPECT_EQ(firewall, c.rule_left ? removals : std::vector<std::string>{});
        EXPECT_EQ(logs.with_message("Found stale QUIC iptables rule from previous crash \u2014 removing").size(),
                  c.rule_left ? 1u : 0u);
        EXPECT_EQ(calls.back(), c.rule_left ? removals.back() : "iptables -L OUTPUT -n --line-numbers");
    }
}

TEST(StaleCleanup, WithoutADesktopUserOnlyTheFirewallIsLookedAt) {
    FakePrograms fake;
    crash_guard::cleanup_stale_proxy(fake.commands(/*desktop_user=*/false),
                                     {boost::asio::ip::make_address("127.0.0.1"), 9898});
    EXPECT_THAT(fake.calls(), ElementsAre("iptables -L OUTPUT -n --line-numbers"));
}

}  // namespace
}  // namespace pellora::adblock
