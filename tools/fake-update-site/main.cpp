// Standalone fake update site for the window test:
//   fake-update-site --port N --ca-out FILE --latest VERSION --file NAME --size BYTES
//                    [--chunk BYTES] [--pause-ms MS]
// It announces VERSION with the installer NAME of BYTES bytes under /downloads/NAME.
#include "fake_update_site.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "fake-update-site: " << problem << "\n"
              << "usage: fake-update-site --port N --ca-out FILE --latest VERSION --file NAME --size BYTES\n"
              << "                        [--chunk BYTES] [--pause-ms MS]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string ca_out, latest = "9.9.9", file = "pellora_9.9.9_amd64.deb";
    std::size_t size = 1 << 20;
    pellora::fake::ServedFile served;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(flag + " needs a value");
            return argv[++i];
        };
        if (flag == "--port") {
            port = static_cast<std::uint16_t>(std::stoi(value()));
        } else if (flag == "--ca-out") {
            ca_out = value();
        } else if (flag == "--latest") {
            latest = value();
        } else if (flag == "--file") {
            file = value();
        } else if (flag == "--size") {
            size = std::stoul(value());
        } else if (flag == "--chunk") {
            served.chunk_size = std::stoul(value());
        } else if (flag == "--pause-ms") {
            served.pause = std::chrono::milliseconds(std::stoi(value()));
        } else {
            usage("unknown option " + flag);
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts, so it inherits the mask

    pellora::fake::FakeUpdateSite site("127.0.0.1", port);
    served.body.assign(size, 'p');
    site.serve_file("/downloads/" + file, served);
    nlohmann::ordered_json info{{"update_available", true}, {"latest_version", latest},
                                {"download_url", "/downloads/" + file}, {"release_notes", "Fixes."},
                                {"file_name", file}, {"file_size", size}};
    site.set_check({200, info.dump(), std::nullopt});
    if (!ca_out.empty()) {
        // Written aside and renamed, so whoever waits for the file never reads half of it.
        std::ofstream(ca_out + ".tmp") << site.ca_pem();
        std::rename((ca_out + ".tmp").c_str(), ca_out.c_str());
    }
    std::cout << "fake-update-site listening on " << site.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
