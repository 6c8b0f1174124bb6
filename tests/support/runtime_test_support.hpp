#pragma once

#include <chrono>
#include <thread>

namespace pellora::testing {

// Polls `condition` until it holds or `limit` passes; a test asserts the result. The limit only
// stops a broken build from hanging, it is not a timing requirement.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace pellora::testing
