#pragma once

// A seeded per-channel model of a bad path, for the lab whose kernel has no netem: every datagram
// sent down a channel is delayed, jittered, lost, duplicated or held back as the settings say.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace aggregator {

struct Impairment {
    double delay_ms = 0;
    double jitter_ms = 0;       // uniform in [-jitter, +jitter], never below zero delay
    double loss = 0;            // probability 0..1
    double duplicate = 0;       // probability 0..1
    std::uint32_t reorder_every = 0;  // every Nth datagram gets reorder_ms more
    double reorder_ms = 0;
};

// "delay=20,jitter=2,loss=0.1,dup=0.05,reorder=10:30"; empty on a malformed text.
std::optional<Impairment> parse_impairment(const std::string& text);

class ImpairedPath {
public:
    ImpairedPath(Impairment settings, std::uint32_t seed) : settings_(settings), random_(seed) {}
    void set(Impairment settings) { settings_ = settings; }

    // The delays (one per copy to send, possibly none) for the next datagram.
    void plan(std::vector<std::chrono::microseconds>& delays);

private:
    std::chrono::microseconds one_delay();

    Impairment settings_;
    std::mt19937 random_;
    std::uint64_t count_ = 0;
};

}  // namespace aggregator
