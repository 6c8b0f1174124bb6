#pragma once

#include <time.h>

#include <chrono>

namespace pellora::wireguard {

// The engine never reads the time itself, so tests can drive every protocol timer.
struct Clock {
    // Monotonic time: every protocol timer is measured on it.
    virtual std::chrono::nanoseconds now() const = 0;
    // Time since the Unix epoch: only the handshake timestamp uses it, because the peer keeps the
    // greatest timestamp it has seen from us across our restarts.
    virtual std::chrono::nanoseconds wall_now() const = 0;
    virtual ~Clock() = default;
};

struct SystemClock final : Clock {
    // The coarse clock (a few ms of resolution) is plenty for timers counted in seconds and costs a
    // fraction of the precise one, which matters as the data path reads it once per packet.
    std::chrono::nanoseconds now() const override {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return std::chrono::seconds{t.tv_sec} + std::chrono::nanoseconds{t.tv_nsec};
    }
    std::chrono::nanoseconds wall_now() const override {
        return std::chrono::system_clock::now().time_since_epoch();
    }
};

}  // namespace pellora::wireguard
