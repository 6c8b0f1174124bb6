// The standalone fake backend as the lab starts it: port, relay list file, the relay's key and endpoint.
#include "supabase/supabase_client.hpp"

#include "fake_backend.hpp"
#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellora {
namespace {

using namespace std::chrono_literals;

// The tool's first line on stdout, "fake-backend listening on https://127.0.0.1:PORT", gives the
// port it bound; empty if none arrives in time.
std::string first_line(int from, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char byte = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{from, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        if (::read(from, &byte, 1) != 1 || byte == '\n') return line;
        line += byte;
    }
    return {};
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
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        child_ = ::fork();
        if (child_ == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            // Port 0: the tool binds a port of the kernel's choosing, which no other test can hold.
            std::string port = "0";
            std::string relays_path = dir_ + "/relays.json";
            std::string ca = dir_ + "/ca.pem";
            ::execl(FAKE_BACKEND_BINARY, "fake-backend", "--port", port.c_str(), "--relays", relays_path.c_str(),
                    "--wg-public-key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "--wg-endpoint",
                    "10.77.0.1:51820", "--ca-out", ca.c_str(), "--user", "lab@pellora.test:lab-pass", nullptr);
            ::_exit(127);
        }
        ::close(output[1]);
        // The line comes after the certificate file is in place.
        const std::string line = first_line(output[0], 5s);
        ::close(output[0]);
        const auto colon = line.rfind(':');
        ASSERT_NE(colon, std::string::npos) << "no listening line from the tool: " << line;
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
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
