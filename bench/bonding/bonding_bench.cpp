// Per-datagram costs of the bonding core, each beside a named peer, with the ratios printed last:
//   header write+read      vs  two 16-byte memcpy (the floor for touching a header)
//   ReorderBuffer::insert  vs  the same algorithm over std::map, std::unordered_set and std::deque
//   select_channels        vs  a bare round-robin cursor over the same three channels
#include "ostrelwire/header.hpp"
#include "tunnel/bonding/reorder_buffer.hpp"
#include "tunnel/bonding/scheduler.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_set>
#include <vector>

namespace {

using pellora::bonding::BondingMode;
using pellora::bonding::Channel;
using pellora::bonding::ChannelManager;
using pellora::bonding::ChannelState;
using pellora::bonding::PacketScheduler;
using pellora::bonding::ReorderBuffer;
using Payload = ReorderBuffer::Payload;

struct StillClock final : pellora::bonding::Clock {
    std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(0); }
    std::chrono::nanoseconds wall_now() const override { return std::chrono::nanoseconds(0); }
};

void header_write_read(benchmark::State& state) {
    std::array<std::uint8_t, 1516> buffer{};
    std::uint32_t seq = 0;
    for (auto _ : state) {
        const pellora::ostrelwire::BondingHeader header{.channel_id = 2, .sequence = seq++, .payload_len = 1400};
        benchmark::DoNotOptimize(header.write_to(buffer));
        benchmark::ClobberMemory();
        auto back = pellora::ostrelwire::BondingHeader::read_from(buffer);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(header_write_read);

void peer_memcpy_16(benchmark::State& state) {
    std::array<std::uint8_t, 1516> buffer{};
    std::array<std::uint8_t, 16> header{};
    for (auto _ : state) {
        header[4] = static_cast<std::uint8_t>(header[4] + 1);
        std::memcpy(buffer.data(), header.data(), 16);
        benchmark::ClobberMemory();
        std::memcpy(header.data(), buffer.data(), 16);
        benchmark::DoNotOptimize(header);
    }
}
BENCHMARK(peer_memcpy_16);

// The order two paths deliver in when the odd numbers travel four datagrams behind the even ones.
std::uint32_t interleaved(std::uint64_t i) {
    static constexpr std::uint32_t offsets[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    return static_cast<std::uint32_t>((i & ~std::uint64_t{7}) + offsets[i & 7]);
}
std::uint32_t in_order(std::uint64_t i) { return static_cast<std::uint32_t>(i); }

// The buffer's algorithm on node-based containers, as a straightforward port would hold it.
class MapReorder {
public:
    void insert(std::uint32_t seq, Payload payload, std::vector<Payload>& out) {
        if (seq < next_ || seen_.count(seq)) return;
        if (order_.size() == 4096) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(seq);
        seen_.insert(seq);
        if (seq != next_) {
            pending_.emplace(seq, std::move(payload));
            return;
        }
        out.push_back(std::move(payload));
        ++next_;
        for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
            out.push_back(std::move(it->second));
            pending_.erase(it);
            ++next_;
        }
    }

private:
    std::deque<std::uint32_t> order_;
    std::unordered_set<std::uint32_t> seen_;
    std::map<std::uint32_t, Payload> pending_;
    std::uint32_t next_ = 0;
};

template <class Buffer, class Order>
void run_reorder(benchmark::State& state, Buffer& buffer, Order order) {
    std::vector<Payload> pool(64, Payload(1400));
    std::vector<Payload> released;
    released.reserve(1024);
    std::uint64_t i = 0;
    for (auto _ : state) {
        Payload p = std::move(pool.back());
        pool.pop_back();
        buffer.insert(order(i++), std::move(p), released);
        for (Payload& r : released) pool.push_back(std::move(r));
        released.clear();
    }
}

void reorder_insert_in_order(benchmark::State& state) {
    StillClock clock;
    ReorderBuffer buffer(10, clock);
    run_reorder(state, buffer, in_order);
}
BENCHMARK(reorder_insert_in_order);

void reorder_insert_interleaved(benchmark::State& state) {
    StillClock clock;
    ReorderBuffer buffer(10, clock);
    run_reorder(state, buffer, interleaved);
}
BENCHMARK(reorder_insert_interleaved);

void peer_map_insert_in_order(benchmark::State& state) {
    MapReorder buffer;
    run_reorder(state, buffer, in_order);
}
BENCHMARK(peer_map_insert_in_order);

void peer_map_insert_interleaved(benchmark::State& state) {
    MapReorder buffer;
    run_reorder(state, buffer, interleaved);
}
BENCHMARK(peer_map_insert_interleaved);

ChannelManager three_channels(const StillClock& clock) {
    ChannelManager manager(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 51830));
    const auto ip = boost::asio::ip::make_address("10.0.0.2");
    for (const char* name : {"eth0", "wlan0", "wwan0"}) manager.add_channel(name, ip, nullptr, clock.now());
    const std::uint64_t rates[] = {50'000'000, 20'000'000, 5'000'000};
    for (std::size_t i = 0; i < 3; ++i) {
        manager.channels[i].state = ChannelState::Active;
        manager.channels[i].tx_bps = rates[i];
    }
    return manager;
}

void select_channels_three(benchmark::State& state) {
    StillClock clock;
    ChannelManager manager = three_channels(clock);
    PacketScheduler scheduler;
    PacketScheduler::Selection selection;
    selection.reserve(8);
    for (auto _ : state) {
        scheduler.select_channels(manager.channels, 1400, BondingMode::Speed, selection);
        benchmark::DoNotOptimize(selection.data());
    }
}
BENCHMARK(select_channels_three);

void peer_round_robin_three(benchmark::State& state) {
    StillClock clock;
    ChannelManager manager = three_channels(clock);
    std::size_t cursor = 0;
    for (auto _ : state) {
        cursor = (cursor + 1) % manager.channels.size();
        const Channel* chosen = &manager.channels[cursor];
        benchmark::DoNotOptimize(chosen);
    }
}
BENCHMARK(peer_round_robin_three);

class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"header_write_read", "peer_memcpy_16"},
            {"reorder_insert_in_order", "peer_map_insert_in_order"},
            {"reorder_insert_interleaved", "peer_map_insert_interleaved"},
            {"select_channels_three", "peer_round_robin_three"},
        };
        fmt::print("\nratio (ours / peer, below 1 is faster than the peer)\n");
        for (const auto& [ours, peer] : pairs) {
            const auto a = ns_.find(ours);
            const auto b = ns_.find(peer);
            if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
            fmt::print("  {:<28} / {:<28} {:6.2f}\n", ours, peer, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
