#include "harness.hpp"

#include <fstream>
#include <iostream>
#include <string>

using namespace pellora::wireguard;
using namespace pellora::wireguard::fuzz;

// Writes the fuzzer's seeds: real messages of all four types from the engine itself, each in the
// fuzzer's input format. Usage: wireguard_seed_generator <seed directory>
namespace {

void write_seed(const std::string& dir, const std::string& name, std::uint8_t mode_byte,
                std::initializer_list<std::pair<std::uint8_t, Bytes>> records) {
    Bytes input{mode_byte};
    for (const auto& [flags, datagram] : records) {
        input.push_back(flags);
        input.push_back(static_cast<std::uint8_t>(datagram.size()));
        input.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
        input.insert(input.end(), datagram.begin(), datagram.end());
    }
    std::ofstream{dir + "/" + name, std::ios::binary}.write(reinterpret_cast<const char*>(input.data()),
                                                            static_cast<std::streamsize>(input.size()));
}

Bytes ipv4_packet(std::size_t total) {
    Bytes p(total, 0xab);
    p[0] = 0x45, p[1] = 0, p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <seed directory>\n";
        return 2;
    }
    const std::string dir = argv[1];
    FuzzClock clock;
    Bytes out(65536);
    auto initiator = make_session(initiator_key, responder_key, clock);
    // A responder that answers every initiation with a cookie reply.
    auto loaded = make_session(responder_key, initiator_key, clock, std::make_shared<RateLimiter>(clock, 0));
    auto responder = make_session(responder_key, initiator_key, clock);

    const Bytes initiation = first_datagram(initiator->format_handshake_initiation(out, true));
    const Bytes cookie_reply = first_datagram(loaded->decapsulate(initiation, out));
    const Bytes response = first_datagram(responder->decapsulate(initiation, out));
    const Bytes keepalive = first_datagram(initiator->decapsulate(response, out));
    const Bytes data = first_datagram(initiator->encapsulate(ipv4_packet(84), out));
    if (cookie_reply[0] != wire::type_cookie_reply || keepalive[0] != wire::type_data) return 1;

    const auto mode = [](Mode m) { return static_cast<std::uint8_t>(m); };
    const std::uint8_t patch = flag::patch_receiver | flag::reseal_mac1;
    write_seed(dir, "initiation", mode(Mode::Responder), {{0, initiation}, {0, initiation}});
    write_seed(dir, "response", mode(Mode::InitiatorAwaitingResponse), {{patch, response}});
    write_seed(dir, "cookie_reply", mode(Mode::InitiatorAwaitingResponse), {{patch, cookie_reply}});
    write_seed(dir, "data", mode(Mode::Established), {{patch, data}, {patch, keepalive}});
    write_seed(dir, "data_to_responder", mode(Mode::Established) | target_responder_bit,
               {{flag::seal_by_peer, ipv4_packet(60)}, {flag::seal_by_peer, {}}, {patch | (3 << flag::clock_shift), data}});
    return 0;
}
