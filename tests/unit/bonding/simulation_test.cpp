#include "two_path_simulation.hpp"

#include <gtest/gtest.h>

namespace pellora::bonding::simulation {
namespace {

TEST(TwoPathSimulation, WeightsReachTheAggregateThatRoundRobinMisses) {
    const Outcome literal = run(Credit::Literal);
    const Outcome scaled = run(Credit::Scaled);
    ASSERT_EQ(scaled.paths.size(), 2u);
    EXPECT_DOUBLE_EQ(scaled.capacity_mbps, 55.0);

    // Credited in bit/s against bits, every visit passes: an even split held to twice the slow path.
    EXPECT_NEAR(literal.paths[0].share, 0.5, 0.01);
    EXPECT_LT(literal.aggregate_mbps, 11.0);

    EXPECT_GE(scaled.aggregate_mbps, 0.85 * scaled.capacity_mbps);
    EXPECT_LT(scaled.paths[1].share, 0.2);
    for (const PathOutcome& path : scaled.paths) EXPECT_EQ(path.state, ChannelState::Active) << path.name;
}

}  // namespace
}  // namespace pellora::bonding::simulation
