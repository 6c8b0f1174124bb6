#include "tunnel/packet_loop.hpp"

#include "loop_fakes.hpp"
#include "tunnel/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace pellora::tunnel {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A running loop whose TUN device takes `close_takes` to close, as the kernel's unregistering of a
// device can under load.
struct SlowClosingLoop {
    explicit SlowClosingLoop(std::chrono::milliseconds close_takes, LivenessLimits liveness = {}) {
        std::array<int, 2> fds{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        peer_fd = fds[1];
        PacketLoopParts parts;
        parts.tun = std::make_unique<SilentTun>([closed = closed, close_takes] {
            std::this_thread::sleep_for(close_takes);
            closed->store(true);
        });
        parts.transport = std::make_unique<SocketPairTransport>(fds[0], std::make_shared<TransportScript>());
        parts.stop = stop;
        parts.private_key = wireguard::crypto::x25519_generate_private();
        EXPECT_TRUE(wireguard::crypto::x25519_public_key(wireguard::crypto::x25519_generate_private(),
                                                         parts.peer_public_key));
        parts.counters = std::make_shared<TrafficCounters>();
        parts.status = status;
        parts.liveness = liveness;
        thread.emplace(std::move(parts));
        EXPECT_TRUE(eventually([this] { return status->get().value.phase == LoopStatus::Phase::Running; }));
    }
    ~SlowClosingLoop() { ::close(peer_fd); }

    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::shared_ptr<LoopStatusCell> status = std::make_shared<LoopStatusCell>();
    std::optional<TunnelThread> thread;
    int peer_fd = -1;
};

// Whoever owns the loop must not go on (to exit the process, say) while its teardown still runs.
TEST(TunnelThread, FinishReturnsOnlyOnceTheTeardownIsDone) {
    struct Case {
        const char* name;
        std::chrono::milliseconds close_takes;
        std::chrono::milliseconds limit;
        bool joined;
    };
    const Case cases[] = {
        {"a slow close within the limit", 300ms, 5s, true},
        {"a close longer than the limit", 1500ms, 50ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowClosingLoop loop(c.close_takes);
        loop.stop->set(true);
        EXPECT_EQ(loop.thread->finish(c.limit), c.joined);
        EXPECT_EQ(loop.closed->load(), c.joined);
        EXPECT_EQ(loop.thread->ended(), c.joined);
        // A thread left to end on its own must still end, and before this test does.
        EXPECT_TRUE(eventually([&loop] { return loop.thread->ended(); }));
    }
}

TEST(TunnelThread, DestroyingItWaitsForTheTeardown) {
    SlowClosingLoop loop(300ms);
    loop.stop->set(true);
    loop.thread.reset();
    EXPECT_TRUE(loop.closed->load());
    EXPECT_EQ(loop.status->get().value.phase, LoopStatus::Phase::Ended);
}

// A relay that takes the handshake and never answers: the loop gives up at its limit and says why,
// so that its owner tears the connection down as for any loop that ended on its own.
TEST(TunnelThread, LoopWhoseRelayNeverAnswersEndsWithTheReason) {
    SlowClosingLoop loop(0ms, LivenessLimits{.relay_answer = 1s});
    ASSERT_TRUE(eventually([&] { return loop.status->get().value.phase == LoopStatus::Phase::Ended; }));
    EXPECT_EQ(loop.status->get().value.failure, "No answer from the relay");
    EXPECT_TRUE(loop.thread->finish(TunnelThread::default_finish_limit));
    EXPECT_TRUE(loop.closed->load());
}

}  // namespace
}  // namespace pellora::tunnel
