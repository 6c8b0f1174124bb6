// The in-tunnel DNS filter on a TUN device of its own, for the lab: every packet routed into the device
// goes through DnsFilter::process_packet, and the synthesized reply is written back, so a real resolver
// (dig) can be pointed at an address routed into it. Packets the filter lets pass are dropped: there is
// no tunnel behind this device.
//
// pellora-dns-filter-tun --name IF --address IP --block DOMAIN[,DOMAIN...] [--allow DOMAIN[,...]]
//                        [--timeout SECONDS]
// Prints {"queries_total":N,"queries_blocked":M} when the timeout or SIGTERM ends it.

#include "dns_filter/dns_filter.hpp"
#include "json/writer.hpp"
#include "tunnel/tun_device.hpp"

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pellora;

volatile std::sig_atomic_t stop_requested = 0;

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, ',');) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
    if (argc % 2 == 0 || !values.contains("--name") || !values.contains("--address") || !values.contains("--block")) {
        std::fprintf(stderr, "usage: pellora-dns-filter-tun --name IF --address IP --block DOMAINS [--allow DOMAINS]"
                             " [--timeout SECONDS]\n");
        return 2;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(values["--address"], ec);
    if (ec) {
        std::fprintf(stderr, "pellora-dns-filter-tun: bad address\n");
        return 2;
    }
    const int timeout_seconds = values.contains("--timeout") ? std::stoi(values["--timeout"]) : 30;

    auto device = tunnel::TunDevice::open(values["--name"], address, 1420);
    if (!device) {
        std::fprintf(stderr, "pellora-dns-filter-tun: %s\n", device.error().message().c_str());
        return 1;
    }
    dns_filter::DnsFilter filter;
    for (auto& domain : split_commas(values["--block"])) filter.blocklist->insert(domain);
    for (auto& domain : split_commas(values["--allow"])) filter.primary_allowlist->insert(domain);

    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    std::vector<std::uint8_t> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
        pollfd watched{device->native_handle(), POLLIN, 0};
        if (::poll(&watched, 1, 200) <= 0) continue;  // timeout, or EINTR from SIGTERM
        std::error_code error;
        const std::size_t n = device->read(buffer, error);
        if (error || n == 0) continue;
        if (auto reply = filter.process_packet({buffer.data(), n})) {
            device->write(*reply, error);
            if (error) std::fprintf(stderr, "pellora-dns-filter-tun: write: %s\n", error.message().c_str());
        }
    }

    json::OrderedJson counts = json::OrderedJson::object();
    counts["queries_total"] = filter.queries_total->load();
    counts["queries_blocked"] = filter.queries_blocked->load();
    const auto text = json::to_compact_text(counts);
    std::printf("%s\n", text ? text->c_str() : "{}");
    return 0;
}
