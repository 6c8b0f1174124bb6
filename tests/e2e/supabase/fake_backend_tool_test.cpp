// The standalone fake backend as the lab starts it: port, relay list file, the relay's key and endpoint.
#include "supabase/supabase_client.hpp"

#include "fake_backend.hpp"
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellora {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

class FakeBackendTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellora-fake-backend-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fake::Json relays = fake::default_relays();
        relays.erase(relays.begin() + 1, relays.end());
        std::ofstream(dir_ + "/relays.json") << relays.dump(2);
        port_ = free_port();
        child_ = ::fork();
        if (child_ == 0) {
            std::string port = std::to_string(port_);
            std::string relays_path = dir_ + "/relays.json";
            std::string ca = dir_ + "/ca.pem";
            ::execl(FAKE_BACKEND_BINARY, "fake-backend", "--port", port.c_str(), "--relays", relays_path.c_str(),
                    "--wg-public-key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "--wg-endpoint",
                    "10.77.0.1:51820", "--ca-out", ca.c_str(), "--user", "lab@pellora.test:lab-pass", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/ca.pem"); ++i) std::this_thread::sleep_for(25ms);
    }

    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            int status = 0;
            ::waitpid(child_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::filesystem::remove_all(dir_);
    }

    std::string ca() const {
        std::ifstream in(dir_ + "/ca.pem");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t child_ = -1;
};

TEST_F(FakeBackendTool, ServesTheLabRelayAndItsConfiguration) {
    runtime::Runtime runtime(2);
    supabase::SupabaseClient client(supabase::BackendSettings{"https://127.0.0.1:" + std::to_string(port_),
                                                              std::string(fake::default_api_key), ca()});
    auto session = runtime.block_on(client.login("lab@pellora.test", "lab-pass"));
    ASSERT_TRUE(session) << session.error().message();
    auto servers = runtime.block_on(client.fetch_servers(session->access_token));
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0].city, "Frankfurt");
    auto config = runtime.block_on(
        client.generate_client_config(session->access_token, "client-key", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)["wireguard_config"]["peer"]["endpoint"], "10.77.0.1:51820");
    EXPECT_EQ((*config)["wireguard_config"]["peer"]["public_key"], "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

}  // namespace
}  // namespace pellora
