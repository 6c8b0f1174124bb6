#pragma once

#include "commands/events.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pellora::commands::testing {

// Keeps every event in arrival order as (name, compact payload).
class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, nlohmann::json payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload.dump());
    }

    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace pellora::commands::testing
