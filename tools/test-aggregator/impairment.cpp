#include "impairment.hpp"

#include <sstream>

namespace aggregator {

std::optional<Impairment> parse_impairment(const std::string& text) {
    Impairment settings;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty() || item == "none") continue;
        const auto equals = item.find('=');
        if (equals == std::string::npos) return std::nullopt;
        const std::string key = item.substr(0, equals);
        const std::string value = item.substr(equals + 1);
        try {
            if (key == "delay") {
                settings.delay_ms = std::stod(value);
            } else if (key == "jitter") {
                settings.jitter_ms = std::stod(value);
            } else if (key == "loss") {
                settings.loss = std::stod(value);
            } else if (key == "dup") {
                settings.duplicate = std::stod(value);
            } else if (key == "reorder") {
                const auto colon = value.find(':');
                if (colon == std::string::npos) return std::nullopt;
                settings.reorder_every = static_cast<std::uint32_t>(std::stoul(value.substr(0, colon)));
                settings.reorder_ms = std::stod(value.substr(colon + 1));
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return settings;
}

std::chrono::microseconds ImpairedPath::one_delay() {
    double ms = settings_.delay_ms;
    if (settings_.jitter_ms > 0) {
        ms += std::uniform_real_distribution<double>(-settings_.jitter_ms, settings_.jitter_ms)(random_);
    }
    if (ms < 0) ms = 0;
    return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0));
}

void ImpairedPath::plan(std::vector<std::chrono::microseconds>& delays) {
    delays.clear();
    ++count_;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (settings_.loss > 0 && chance(random_) < settings_.loss) return;
    auto delay = one_delay();
    if (settings_.reorder_every > 0 && count_ % settings_.reorder_every == 0) {
        delay += std::chrono::microseconds(static_cast<std::int64_t>(settings_.reorder_ms * 1000.0));
    }
    delays.push_back(delay);
    if (settings_.duplicate > 0 && chance(random_) < settings_.duplicate) delays.push_back(one_delay());
}

}  // namespace aggregator
