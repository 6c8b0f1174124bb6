// Prints the two-path Speed simulation for the deficit credited as first written beside the
// scaled credit the scheduler uses.
#include "two_path_simulation.hpp"

#include <fmt/format.h>

namespace sim = pellora::bonding::simulation;

namespace {

void print(const char* label, const sim::Outcome& outcome) {
    for (const sim::PathOutcome& p : outcome.paths) {
        fmt::print("{:<22} {:<6} {:>8.0f} {:>8.3f} {:>10.2f} {:>9.1f} {:>6.3f} {:>11}\n", label, p.name,
                   p.capacity_mbps, p.share, p.delivered_mbps, p.srtt_us / 1000.0, p.loss,
                   pellora::bonding::to_string(p.state));
    }
    fmt::print("{:<22} {:<6} {:>8.0f} {:>8} {:>10.2f}   ({:.3f} of the capacity sum)\n", label, "sum",
               outcome.capacity_mbps, "", outcome.aggregate_mbps, outcome.aggregate_mbps / outcome.capacity_mbps);
}

}  // namespace

int main() {
    fmt::print("Two paths, 50 and 5 Mbit/s, base RTT 20 ms, {} KiB queues, greedy sender, {}-byte datagrams\n",
               sim::QUEUE_LIMIT_BYTES / 1024, sim::DATAGRAM_LEN);
    fmt::print("{:<22} {:<6} {:>8} {:>8} {:>10} {:>9} {:>6} {:>11}\n", "deficit credit", "path", "Mbit/s",
               "share", "delivered", "srtt ms", "loss", "state");
    const sim::Outcome literal = sim::run(sim::Credit::Literal);
    const sim::Outcome scaled = sim::run(sim::Credit::Scaled);
    print("weight (as written)", literal);
    print("scaled quantum", scaled);
    fmt::print("ratio scaled / as written: {:.2f}\n", scaled.aggregate_mbps / literal.aggregate_mbps);
    return 0;
}
