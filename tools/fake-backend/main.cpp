// Standalone fake backend for the lab and `make demo`:
//   fake-backend --port 8443 --relays relays.json --wg-public-key KEY --wg-endpoint 10.77.0.1:51820
//                [--api-key KEY] [--ca-out ca.pem] [--user email:password]... [--oauth-user email]
//                [--confirm-email]
#include "fake_backend.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "fake-backend: " << problem << "\n"
              << "usage: fake-backend [--port N] [--address A] [--relays FILE] [--wg-public-key KEY]\n"
              << "                    [--wg-endpoint HOST:PORT] [--api-key KEY] [--ca-out FILE]\n"
              << "                    [--user EMAIL:PASSWORD]... [--oauth-user EMAIL] [--confirm-email]\n";
    std::exit(2);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) usage("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pellora::fake;
    FakeBackendOptions options;
    std::string ca_out;
    std::string oauth_user;
    std::vector<std::pair<std::string, std::string>> users;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(flag + " needs a value");
            return argv[++i];
        };
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoi(value()));
        } else if (flag == "--address") {
            options.address = value();
        } else if (flag == "--relays") {
            Json relays = Json::parse(read_file(value()), nullptr, false);
            if (!relays.is_array()) usage("the relay list must be a JSON array of relay_servers rows");
            options.config.relays = relays;
        } else if (flag == "--wg-public-key") {
            options.config.relay_public_key = value();
        } else if (flag == "--wg-endpoint") {
            options.config.relay_endpoint = value();
        } else if (flag == "--api-key") {
            options.config.api_key = value();
        } else if (flag == "--ca-out") {
            ca_out = value();
        } else if (flag == "--user") {
            std::string pair = value();
            auto colon = pair.find(':');
            if (colon == std::string::npos) usage("--user takes EMAIL:PASSWORD");
            users.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
        } else if (flag == "--oauth-user") {
            oauth_user = value();
        } else if (flag == "--confirm-email") {
            options.config.confirm_email = true;
        } else {
            usage("unknown option " + flag);
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts, so it inherits the mask

    FakeBackend backend(options);
    backend.with_state([&](BackendState& state) {
        for (const auto& [email, password] : users) state.add_user(email, password);
        if (!oauth_user.empty()) state.set_oauth_user(oauth_user);
    });
    if (!ca_out.empty()) {
        // Written aside and renamed, so whoever waits for the file never reads half of it.
        std::ofstream(ca_out + ".tmp") << backend.ca_pem();
        std::rename((ca_out + ".tmp").c_str(), ca_out.c_str());
    }
    std::cout << "fake-backend listening on " << backend.base_url() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
