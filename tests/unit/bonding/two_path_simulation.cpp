#include "two_path_simulation.hpp"

#include "fakes.hpp"
#include "ostrelwire/control.hpp"
#include "ostrelwire/header.hpp"
#include "tunnel/bonding/link_monitor.hpp"
#include "tunnel/bonding/scheduler.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

namespace pellora::bonding::simulation {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds STEP{100};
constexpr std::size_t WIRE_LEN = DATAGRAM_LEN + ostrelwire::HEADER_SIZE;

struct Queued {
    std::size_t bytes;
    std::optional<std::uint32_t> ping_timestamp;  // empty for data
};

// One path: the channel's socket on the sending side and the bottleneck queue behind it.
class Path final : public DatagramSocket {
public:
    explicit Path(PathSpec spec) : spec_(std::move(spec)) {}

    bool send(std::span<const std::uint8_t> datagram) noexcept override {
        // Pings are small enough to always find room; only data is held back by the limit.
        const auto header = ostrelwire::BondingHeader::read_from(datagram);
        if (!header || !header->is_control()) return false;
        const auto ping = ostrelwire::decode(datagram.subspan(ostrelwire::HEADER_SIZE));
        if (!ping) return false;
        queue_.push_back({datagram.size(), std::get<ostrelwire::Ping>(*ping).timestamp_us});
        return true;
    }

    bool try_enqueue_data() {
        if (data_bytes_ + WIRE_LEN > QUEUE_LIMIT_BYTES) return false;
        queue_.push_back({WIRE_LEN, std::nullopt});
        data_bytes_ += WIRE_LEN;
        return true;
    }

    // Drains one step's worth; returns the data bytes that left and the pings that did.
    template <class OnPing>
    std::size_t drain(OnPing on_ping) {
        if (queue_.empty()) {
            budget_bits_ = 0;  // an idle link cannot bank capacity
            return 0;
        }
        budget_bits_ += spec_.capacity_bps * std::chrono::duration<double>(STEP).count();
        std::size_t delivered = 0;
        while (!queue_.empty() && budget_bits_ >= static_cast<double>(queue_.front().bytes) * 8.0) {
            const Queued item = queue_.front();
            queue_.pop_front();
            budget_bits_ -= static_cast<double>(item.bytes) * 8.0;
            if (item.ping_timestamp) {
                on_ping(*item.ping_timestamp);
            } else {
                data_bytes_ -= item.bytes;
                delivered += item.bytes;
            }
        }
        return delivered;
    }

    const PathSpec& spec() const { return spec_; }

private:
    PathSpec spec_;
    std::deque<Queued> queue_;
    std::size_t data_bytes_ = 0;
    double budget_bits_ = 0;
};

// The deficit round robin exactly as first written: a weight in bit/s against a quantum in bits.
class LiteralDwrr {
public:
    const Channel* select(std::span<const Channel* const> usable, std::size_t len) {
        const std::size_t n = usable.size();
        for (const Channel* c : usable) deficits_.try_emplace(c->id, 0.0f);
        const float quantum = static_cast<float>(len) * 8.0f;
        for (std::size_t visit = 0; visit < 2 * n; ++visit) {
            cursor_ = (cursor_ + 1) % n;
            float& deficit = deficits_[usable[cursor_]->id];
            deficit += PacketScheduler::weight(*usable[cursor_]);
            if (deficit >= quantum) {
                deficit -= quantum;
                return usable[cursor_];
            }
        }
        cursor_ = (cursor_ + 1) % n;
        return usable[cursor_];
    }

private:
    std::unordered_map<std::uint16_t, float> deficits_;
    std::size_t cursor_ = 0;
};

struct PendingPong {
    std::chrono::nanoseconds arrival;
    std::uint16_t channel_id;
    std::uint32_t client_timestamp_us;
};

class Simulation {
public:
    Simulation(Credit credit, const std::vector<PathSpec>& specs) : credit_(credit) {
        for (const PathSpec& spec : specs) {
            auto path = std::make_shared<Path>(spec);
            paths_.push_back(path);
            testing::add(manager_, spec.name, clock_, nullptr);
            manager_.channels.back().socket = path;
        }
        scheduled_.assign(specs.size(), 0);
        delivered_.assign(specs.size(), 0);
        selection_.reserve(specs.size());
    }

    Outcome run(std::chrono::seconds duration, std::chrono::seconds warm_up) {
        const auto start = clock_.now();
        auto next_tick = start;
        while (clock_.now() - start < duration) {
            measuring_ = clock_.now() - start >= warm_up;
            if (clock_.now() >= next_tick) {
                monitor_.tick(manager_, pings_);
                send_pings(pings_);
                next_tick += LinkMonitor::TICK_INTERVAL;
            }
            deliver_pongs();
            send_greedily();
            drain_paths();
            clock_.advance(STEP);
        }
        return outcome(std::chrono::duration<double>(duration - warm_up).count());
    }

private:
    // Channels are numbered from 1 in the order the paths were given.
    static std::size_t index_of(const Channel* channel) { return channel->id - 1u; }

    const Channel* choose() {
        if (credit_ == Credit::Scaled) {
            scheduler_.select_channels(manager_.channels, DATAGRAM_LEN, BondingMode::Speed, selection_);
            return selection_.empty() ? nullptr : selection_.front();
        }
        selection_.clear();
        for (const Channel& c : manager_.channels) {
            if (c.usable()) selection_.push_back(&c);
        }
        return selection_.empty() ? nullptr : literal_.select(selection_, DATAGRAM_LEN);
    }

    void send_greedily() {
        for (;;) {
            if (!held_) held_ = choose();
            if (!held_) return;
            const std::size_t i = index_of(held_);
            if (!paths_[i]->try_enqueue_data()) return;  // blocked behind this path's full queue
            held_->count_sent(WIRE_LEN);
            if (measuring_) ++scheduled_[i];
            held_ = nullptr;
        }
    }

    void drain_paths() {
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            const std::uint16_t id = manager_.channels[i].id;
            const auto base_rtt = paths_[i]->spec().base_rtt;
            const std::size_t bytes = paths_[i]->drain([&](std::uint32_t ts) {
                pongs_.push_back({clock_.now() + base_rtt, id, ts});
            });
            if (measuring_) delivered_[i] += bytes;
        }
    }

    void deliver_pongs() {
        for (auto it = pongs_.begin(); it != pongs_.end();) {
            if (it->arrival > clock_.now()) {
                ++it;
                continue;
            }
            if (auto timeout = monitor_.handle_pong(manager_, it->channel_id, it->client_timestamp_us)) {
                reorder_timeout_ms_ = *timeout;
            }
            it = pongs_.erase(it);
        }
    }

    Outcome outcome(double seconds) const {
        Outcome out{{}, 0.0, 0.0};
        std::uint64_t total_scheduled = 0;
        for (std::uint64_t n : scheduled_) total_scheduled += n;
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            const Channel& c = manager_.channels[i];
            const double delivered_mbps = static_cast<double>(delivered_[i]) * 8.0 / seconds / 1e6;
            out.paths.push_back({c.name, paths_[i]->spec().capacity_bps / 1e6,
                                 total_scheduled ? static_cast<double>(scheduled_[i]) / total_scheduled : 0.0,
                                 delivered_mbps, c.srtt_us, c.loss, c.state});
            out.aggregate_mbps += delivered_mbps;
            out.capacity_mbps += paths_[i]->spec().capacity_bps / 1e6;
        }
        return out;
    }

    Credit credit_;
    testing::FakeClock clock_;
    ChannelManager manager_ = testing::make_manager();
    LinkMonitor monitor_{clock_};
    PacketScheduler scheduler_;
    LiteralDwrr literal_;
    PacketScheduler::Selection selection_;
    PingBatch pings_;
    std::vector<std::shared_ptr<Path>> paths_;
    std::vector<PendingPong> pongs_;
    std::vector<std::uint64_t> scheduled_;
    std::vector<std::uint64_t> delivered_;
    const Channel* held_ = nullptr;
    bool measuring_ = false;
    std::uint64_t reorder_timeout_ms_ = 10;
};

}  // namespace

std::vector<PathSpec> fifty_and_five() {
    return {{"eth0", 50e6, std::chrono::milliseconds(20)}, {"wwan0", 5e6, std::chrono::milliseconds(20)}};
}

Outcome run(Credit credit, const std::vector<PathSpec>& paths, std::chrono::seconds duration,
            std::chrono::seconds warm_up) {
    return Simulation(credit, paths).run(duration, warm_up);
}

}  // namespace pellora::bonding::simulation
