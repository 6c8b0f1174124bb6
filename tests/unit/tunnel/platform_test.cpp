#include "tunnel/platform.hpp"

#include "logging/log.hpp"
#include "private_namespaces.hpp"
#include "tunnel/tun_device.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellora::tunnel {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using testing_support::in_private_namespaces;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string command_output(const char* command) {
    std::string out;
    if (FILE* f = ::popen(command, "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

TEST(DefaultRoute, FirstLineDecidesGatewayOrDevice) {
    struct Case { const char* output; std::optional<std::string> gateway, device; };
    const Case cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1", "eth0"},
        {"default via 10.0.0.1 dev wlan0\ndefault via 10.1.0.1 dev eth1\n", "10.0.0.1", "wlan0"},
        {"default dev ppp0 scope link\n", std::nullopt, "ppp0"},
        {"", std::nullopt, std::nullopt},
        {"default\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const DefaultRoute r = parse_default_route(c.output);
        EXPECT_EQ(r.gateway, c.gateway) << c.output;
        EXPECT_EQ(r.device, c.device) << c.output;
    }
}

TEST(DnsServers, OnlyAddressesTheTunnelCarriesSurviveAndFileFormIsExact) {
    logging::CaptureSink sink;
    const auto usable = usable_dns_servers({"10.0.0.1", "", "not-an-ip", "2606:4700::1111", "1.1.1.1; rm -rf /", "::ffff:10.0.0.2"});
    EXPECT_EQ(usable, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(sink.with_message("Ignoring invalid DNS server").size(), 3u);
    const auto dropped = sink.with_message("Ignoring DNS server the tunnel cannot carry");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].field("dns"), "2606:4700::1111");
    EXPECT_EQ(resolv_conf_content({"10.0.0.1", "10.0.0.2"}), "nameserver 10.0.0.1\nnameserver 10.0.0.2");
    EXPECT_EQ(resolv_conf_content({}), "");
}

TEST(RouteDevice, FirstLineNamesTheDevice) {
    struct Case { const char* output; std::optional<std::string> device; };
    const Case cases[] = {
        {"64.0.0.1 dev pellora0 src 10.64.0.7 uid 0 \n    cache \n", "pellora0"},
        {"192.0.0.1 via 192.0.2.1 dev uplink0 src 192.0.2.2 uid 0 \n    cache \n", "uplink0"},
        {"local 127.0.0.1 dev lo table local src 127.0.0.1\n", "lo"},
        {"", std::nullopt},
        {"\n64.0.0.1 dev pellora0\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(route_device(c.output), c.device) << c.output;
}

// An uplink (one end of a veth pair; this kernel has no dummy links) whose default route is `default_route`.
std::string prepare_uplink(const char* default_route) {
    const std::string script = std::string(
        "ip link set lo up && ip link add uplink0 type veth peer name uplink1 && "
        "ip addr add 192.0.2.2/24 dev uplink0 && ip link set uplink1 up && ip link set uplink0 up && ip route add ") + default_route;
    return std::system(script.c_str()) == 0 ? "" : "could not prepare the uplink";
}

fs::path private_dir(const char* name) { return fs::temp_directory_path() / (name + std::to_string(::getpid())); }

TEST(Routes, AddedAroundTheDefaultRouteWithIpv6BlockedAndRemovedAgain) {
    struct Case { const char* default_route; const char* relay_route; };
    const Case cases[] = {
        {"default via 192.0.2.1", "203.0.113.9 via 192.0.2.1 dev uplink0"},
        {"default dev uplink0", "203.0.113.9 dev uplink0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.default_route);
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            if (auto failed = prepare_uplink(c.default_route); !failed.empty()) return failed;
            auto device = create_tun_device(ip::make_address_v4("10.64.0.7"), 1420);
            if (!device) return device.error().message();
            runtime::Runtime rt(2);
            const fs::path dir = private_dir("pellora-routes-");
            const NetworkConfigurator net({dir / "resolv.conf", dir / "journal.json"});
            const auto relay = ip::make_address_v4("203.0.113.9");
            if (auto set = rt.block_on(net.set_routes(relay)); !set) return "set_routes: " + set.error().message();
            const std::string routes = command_output("ip -4 route show");
            for (const char* expected : {c.relay_route, "0.0.0.0/1 dev pellora0", "128.0.0.0/1 dev pellora0"}) {
                if (routes.find(expected) == std::string::npos) return "missing route: " + std::string(expected) + "\n" + routes;
            }
            const std::string v6 = command_output("ip -6 route show");
            for (const char* expected : {"unreachable ::/1", "unreachable 8000::/1"}) {
                if (v6.find(expected) == std::string::npos) return "missing IPv6 block: " + std::string(expected) + "\n" + v6;
            }
            if (net.journal().entries().size() != 3) return "journal should name the relay route and both IPv6 halves";
            rt.block_on(net.restore_routes(relay));
            const std::string after = command_output("ip -4 route show") + command_output("ip -6 route show | grep -v ^fe80");
            fs::remove_all(dir);
            if (after.find("pellora0") != std::string::npos || after.find("203.0.113.9") != std::string::npos ||
                after.find("unreachable") != std::string::npos) {
                return "routes left behind:\n" + after;
            }
            if (!net.journal().entries().empty()) return "journal not emptied";
            return "";
        }));
    }
}

TEST(Routes, MissingIpFailsBeforeAnyRoute) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ::setenv("PATH", "/nonexistent", 1);
        runtime::Runtime rt(2);
        const fs::path dir = private_dir("pellora-noip-");
        const auto result = rt.block_on(NetworkConfigurator({dir / "r", dir / "j"}).set_routes(ip::make_address_v4("203.0.113.9")));
        if (result) return "set_routes succeeded without ip";
        if (result.error().message() != "Program not found: ip") return "text: " + result.error().message();
        return "";
    }));
}

// Stub programs first on PATH record their arguments; resolvectl exits with `resolvectl_status`.
std::string install_stubs(const fs::path& dir, int resolvectl_status) {
    fs::create_directories(dir);
    for (const auto& [name, status] : {std::pair{"resolvectl", resolvectl_status}, std::pair{"systemctl", 0}}) {
        std::ofstream stub(dir / name);
        stub << "#!/bin/sh\necho \"$@\" >> " << (dir / (std::string(name) + ".log")).string() << "\nexit " << status
             << "\n";
        stub.close();
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    const std::string path = dir.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    return "";
}

TEST(Dns, ResolvectlTakesEveryQueryAndResolvConfIsLeftAlone) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        const fs::path dir = private_dir("pellora-dns-");
        install_stubs(dir / "bin", 0);
        std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
        runtime::Runtime rt(2);
        const NetworkConfigurator net({dir / "resolv.conf", dir / "state" / "journal.json"});
        const bool ok = static_cast<bool>(rt.block_on(net.set_dns({"10.0.0.1", "bogus", "fd00::53", "10.0.0.2"})));
        const std::string args = slurp(dir / "bin" / "resolvectl.log");
        const std::string conf = slurp(dir / "resolv.conf");
        rt.block_on(net.restore_dns());
        const std::string systemctl = slurp(dir / "bin" / "systemctl.log");
        const bool journal_left = fs::exists(dir / "state" / "journal.json");
        fs::remove_all(dir);
        if (!ok) return "set_dns failed";
        if (args != "dns pellora0 10.0.0.1 10.0.0.2\ndomain pellora0 ~.\ndefault-route pellora0 yes\n") return "resolvectl args: " + args;
        if (conf != "nameserver 192.0.2.53\n") return "resolv.conf changed: " + conf;
        if (systemctl != "restart systemd-resolved\n") return "systemctl args: " + systemctl;
        if (journal_left) return "journal outlived the restore";
        return "";
    }));
}

// The fallback's undo puts back only what is still ours.
TEST(Dns, FallbackIsUndoneOnlyWhileResolvConfStillHoldsOurContent) {
    struct Case {
        const char* name;
        std::optional<std::string> before;      // absent: no resolv.conf at all
        std::optional<std::string> meanwhile;   // another program's rewrite while connected
        std::optional<std::string> after;       // absent: the file is gone
        bool warned;
    };
    const std::string original = "# managed elsewhere\nnameserver 192.0.2.53\n";
    const Case cases[] = {
        {"ours, restored", original, std::nullopt, original, false},
        {"created by us, removed", std::nullopt, std::nullopt, std::nullopt, false},
        {"rewritten by another program, left alone", original, "nameserver 192.0.2.99\n", "nameserver 192.0.2.99\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            const fs::path dir = private_dir("pellora-dns-");
            install_stubs(dir / "bin", 1);
            if (c.before) std::ofstream(dir / "resolv.conf") << *c.before;
            runtime::Runtime rt(2);
            const NetworkConfigurator net({dir / "resolv.conf", dir / "state" / "journal.json"});
            logging::CaptureSink sink;
            std::string failure;
            if (!rt.block_on(net.set_dns({"10.0.0.1", "10.0.0.2"}))) failure = "set_dns failed";
            if (slurp(dir / "resolv.conf") != "nameserver 10.0.0.1\nnameserver 10.0.0.2") failure = "fallback content";
            const auto logged = sink.with_message("DNS servers configured");
            if (logged.size() != 1 || logged[0].field("dns") != "10.0.0.1,10.0.0.2") failure = "log line";
            // A second connect keeps the true original, not our own content.
            rt.block_on(net.set_dns({"10.0.0.3"}));
            if (c.meanwhile) std::ofstream(dir / "resolv.conf") << *c.meanwhile;
            rt.block_on(net.restore_dns());
            const bool exists = fs::exists(dir / "resolv.conf");
            if (exists != c.after.has_value() || (exists && slurp(dir / "resolv.conf") != *c.after)) failure = "content after restore";
            const bool warned = !sink.with_message("resolv.conf was changed by another program; leaving it as it is").empty();
            if (warned != c.warned) failure = "warning";
            if (fs::exists(dir / "state" / "journal.json")) failure = "our copy was kept";
            fs::remove_all(dir);
            return failure;
        })) << c.name;
    }
}

// A kill -9 while connected leaves routes, the IPv6 block and DNS behind; the next start's undo
// brings all of them back and names the session that was open.
TEST(Journal, NextStartUndoesWhatACrashLeft) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = prepare_uplink("default via 192.0.2.1"); !failed.empty()) return failed;
        const fs::path dir = private_dir("pellora-crash-");
        install_stubs(dir / "bin", 1);
        const std::string original = "nameserver 192.0.2.53\n";
        std::ofstream(dir / "resolv.conf") << original;
        const NetworkConfigurator::Paths paths{dir / "resolv.conf", dir / "state" / "journal.json"};
        const std::string routes_before = command_output("ip -4 route show") + command_output("ip -6 route show");
        runtime::Runtime rt(2);
        {
            auto device = create_tun_device(ip::make_address_v4("10.64.0.7"), 1420);
            if (!device) return device.error().message();
            const NetworkConfigurator crashed(paths);
            (void)crashed.journal().record({ChangeKind::BackendSession, "6f1c8a52-2d1e-4e0b-9a39-2c1f0e5d7b11", std::nullopt, {}});
            if (!rt.block_on(crashed.set_dns({"10.0.0.1"}))) return "set_dns failed";
            if (!rt.block_on(crashed.set_routes(ip::make_address_v4("203.0.113.9")))) return "set_routes failed";
        }  // pellora0 goes with the device; nothing else is undone
        const auto sessions = rt.block_on(NetworkConfigurator(paths).undo_leftovers());
        const std::string routes_after = command_output("ip -4 route show") + command_output("ip -6 route show");
        const std::string conf = slurp(paths.resolv_conf);
        const std::string systemctl = slurp(dir / "bin" / "systemctl.log");
        const bool journal_left = fs::exists(paths.journal);
        const auto again = rt.block_on(NetworkConfigurator(paths).undo_leftovers());
        fs::remove_all(dir);
        if (routes_after != routes_before) return "routes:\n" + routes_after + "\nexpected:\n" + routes_before;
        if (conf != original) return "resolv.conf: " + conf;
        if (systemctl != "restart systemd-resolved\n") return "systemctl: " + systemctl;
        if (sessions != std::vector<std::string>{"6f1c8a52-2d1e-4e0b-9a39-2c1f0e5d7b11"}) return "sessions";
        if (journal_left || !again.empty()) return "the journal was not emptied";
        return "";
    }));
}

TEST(Journal, GarbledOrOversizedFileReadsAsEmpty) {
    const fs::path dir = private_dir("pellora-journal-");
    fs::create_directories(dir);
    const SystemJournal journal(dir / "journal.json");
    const SystemChange route{ChangeKind::RelayRoute, "203.0.113.9/32", std::nullopt, {}};
    const SystemChange conf{ChangeKind::ResolvConf, "/etc/resolv.conf", std::nullopt, "nameserver 10.0.0.1"};
    ASSERT_TRUE(journal.record(route));
    ASSERT_TRUE(journal.record(conf));
    ASSERT_TRUE(journal.record(route));  // replaces, never duplicates
    EXPECT_EQ(journal.entries(), (std::vector<SystemChange>{conf, route}));
    EXPECT_EQ(fs::status(dir / "journal.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    journal.forget(ChangeKind::ResolvConf, "/etc/resolv.conf");
    EXPECT_EQ(journal.entries(), std::vector<SystemChange>{route});

    const std::string bad[] = {"{\"change\":", R"({"change":"relay_route"})", std::string((1 << 20) + 1, ' ')};
    for (const auto& content : bad) {
        std::ofstream(dir / "journal.json", std::ios::trunc) << content;
        EXPECT_TRUE(journal.entries().empty()) << content.substr(0, 40);
    }
    std::ofstream(dir / "journal.json", std::ios::trunc) << R"([{"change":"relay_route","target":"1.2.3.4/32"},{"change":"unknown"},7])";
    EXPECT_EQ(journal.entries().size(), 1u);
    fs::remove_all(dir);
}

TEST(Dns, EmptyListRunsNothing) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        const fs::path dir = private_dir("pellora-dns-");
        install_stubs(dir / "bin", 1);
        runtime::Runtime rt(2);
        const NetworkConfigurator net({dir / "resolv.conf", dir / "state" / "saved"});
        const bool ok = static_cast<bool>(rt.block_on(net.set_dns({})));
        const bool ran = fs::exists(dir / "bin" / "resolvectl.log") || fs::exists(dir / "resolv.conf");
        fs::remove_all(dir);
        return ok && !ran ? "" : "an empty list touched something";
    }));
}

}  // namespace
}  // namespace pellora::tunnel
