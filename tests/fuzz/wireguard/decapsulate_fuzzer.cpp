#include "harness.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

using namespace pellora::wireguard;
using namespace pellora::wireguard::fuzz;

namespace {

// The session under attack, its peer (which completed the handshake in the Established mode), and
// the index the target last put on a handshake message of its own, which patched receivers point at.
struct World {
    FuzzClock clock;
    std::unique_ptr<Session> initiator = make_session(initiator_key, responder_key, clock);
    std::unique_ptr<Session> responder = make_session(responder_key, initiator_key, clock);
    Session* target = nullptr;
    Session* peer = nullptr;
    crypto::Key target_public{};
    std::uint32_t target_index = 0;
    Bytes out = Bytes(65536);
    Bytes peer_out = Bytes(65536);

    explicit World(std::uint8_t mode_byte) {
        switch (static_cast<Mode>((mode_byte & (target_responder_bit - 1)) % mode_count)) {
        case Mode::Responder:
            aim_at_responder();
            break;
        case Mode::InitiatorAwaitingResponse:
            aim_at_initiator();
            target_index = sender_index(first_datagram(initiator->format_handshake_initiation(out, true)));
            break;
        case Mode::Established: {
            const Bytes initiation = first_datagram(initiator->format_handshake_initiation(out, true));
            const Bytes response = first_datagram(responder->decapsulate(initiation, out));
            const Bytes keepalive = first_datagram(initiator->decapsulate(response, out));
            if (responder->decapsulate(keepalive, out).kind() != Outcome::Kind::Done) std::abort();
            if (!initiator->has_current_keypair() || !responder->has_current_keypair()) std::abort();
            if (mode_byte & target_responder_bit) {
                aim_at_responder();
                target_index = sender_index(response);
            } else {
                aim_at_initiator();
                target_index = sender_index(initiation);
            }
            break;
        }
        }
    }

    void aim_at_responder() {
        target = responder.get(), peer = initiator.get(), target_public = public_of(responder_key);
    }
    void aim_at_initiator() {
        target = initiator.get(), peer = responder.get(), target_public = public_of(initiator_key);
    }

    void deliver(std::span<const std::uint8_t> datagram) {
        const Outcome o = target->decapsulate(datagram, out);
        check_outcome(o, out);
        for (const auto d : o.datagrams())
            if (d[0] == wire::type_initiation || d[0] == wire::type_response) target_index = sender_index(d);
    }

    void deliver_record(std::uint8_t flags, Bytes& datagram) {
        clock.monotonic += 7s * ((flags >> flag::clock_shift) & 7);
        if (flags & flag::seal_by_peer) {
            const Outcome sealed = peer->encapsulate(datagram, peer_out);
            check_outcome(sealed, peer_out);
            for (const auto d : sealed.datagrams()) deliver(d);
        } else {
            patch(flags, datagram);
            deliver(datagram);
        }
        const Outcome timers = target->update_timers(out);
        check_outcome(timers, out);
    }

    void patch(std::uint8_t flags, Bytes& datagram) const {
        if (datagram.empty()) return;
        if (flags & flag::patch_receiver) {
            std::size_t at = 0;
            switch (datagram[0]) {
            case wire::type_response: at = wire::response::receiver; break;
            case wire::type_cookie_reply: at = wire::cookie_reply::receiver; break;
            case wire::type_data: at = wire::data::receiver; break;
            }
            if (at != 0 && datagram.size() >= at + 4) wire::store_le32(datagram.data() + at, target_index);
        }
        if (flags & flag::reseal_mac1) reseal_mac1(datagram, target_public);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World world{data[0]};
    std::size_t at = 1;
    // Bounded so that one input cannot run for long.
    for (int records = 0; records < 16 && at + 3 <= size; ++records) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1] | std::size_t{data[at + 2]} << 8, size - at - 3);
        Bytes datagram(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        world.deliver_record(flags, datagram);
    }
    return 0;
}
