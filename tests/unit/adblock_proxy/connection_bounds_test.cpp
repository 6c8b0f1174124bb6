// Which targets are this machine, and who gives way at the connection limit.
#include "adblock/proxy/connection_registry.hpp"
#include "adblock/proxy/upstream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace pellora::adblock::proxy {
namespace {

namespace asio = boost::asio;

TEST(RefusedTarget, ThisMachineIsRefusedAndTheLanIsNot) {
    const asio::ip::tcp::endpoint proxy{asio::ip::make_address("127.0.0.1"), 9898};
    struct Case {
        const char* address;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.255.255.254", true},  {"0.0.0.0", true},
        {"0.1.2.3", true},          {"::1", true},              {"::", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:0.0.0.0", true},   {"10.0.0.1", false},
        {"192.168.1.20", false},    {"172.16.0.5", false},      {"169.254.1.1", false},
        {"93.184.216.34", false},   {"::ffff:192.168.1.20", false}, {"fe80::1", false},
        {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_refused_target(asio::ip::make_address(c.address), proxy), c.refused);
    }
    // The proxy's own address, wherever it listens.
    const asio::ip::tcp::endpoint on_lan{asio::ip::make_address("192.168.1.20"), 9898};
    EXPECT_TRUE(is_refused_target(asio::ip::make_address("192.168.1.20"), on_lan));
}

TEST(ConnectionRegistry, AtTheLimitTheLongestWaitingGivesWayAndBusyOnesStay) {
    asio::io_context loop;
    ConnectionRegistry registry(3);
    auto oldest = registry.admit(loop.get_executor());
    auto busy = registry.admit(loop.get_executor());
    auto younger = registry.admit(loop.get_executor());
    ASSERT_TRUE(oldest && busy && younger);
    busy->working();

    auto newcomer = registry.admit(loop.get_executor());
    ASSERT_TRUE(newcomer);
    loop.run();
    loop.restart();
    EXPECT_TRUE(oldest->closed) << "the one that waited longest for a head";
    EXPECT_FALSE(busy->closed);
    EXPECT_FALSE(younger->closed);

    registry.release(oldest);
    younger->working();
    newcomer->working();
    EXPECT_FALSE(registry.admit(loop.get_executor())) << "every place serves a request";
    EXPECT_EQ(registry.size(), 3u);

    newcomer->waiting();
    EXPECT_TRUE(registry.admit(loop.get_executor())) << "a connection back to waiting gives way again";
    loop.run();
    EXPECT_TRUE(newcomer->closed);
}

}  // namespace
}  // namespace pellora::adblock::proxy
