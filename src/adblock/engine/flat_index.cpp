#include "adblock/engine/flat_index.hpp"

#include <algorithm>
#include <bit>

namespace pellora::adblock::engine {

FlatIndex::FlatIndex(std::vector<std::pair<std::uint64_t, std::uint32_t>> entries) {
    if (entries.empty()) return;
    // Keys that share a fingerprint share a run; grouping by fingerprint keeps one slot per run.
    auto fingerprint = [](std::uint64_t key) { return static_cast<std::uint32_t>(key); };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return fingerprint(a.first) < fingerprint(b.first); });
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        distinct += fingerprint(entries[i].first) != fingerprint(entries[i - 1].first);
    }

    const std::size_t capacity = std::bit_ceil(distinct * 2 + 1);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    ids_.reserve(entries.size() + distinct + 1);
    ids_.push_back(0);  // position 0 stays unused so that run == 0 can mark an empty slot
    for (std::size_t i = 0; i < entries.size();) {
        const std::uint64_t key = entries[i].first;
        const auto run = static_cast<std::uint32_t>(ids_.size());
        ids_.push_back(0);
        for (; i < entries.size() && fingerprint(entries[i].first) == fingerprint(key); ++i) {
            ids_.push_back(entries[i].second);
        }
        ids_[run] = static_cast<std::uint32_t>(ids_.size() - run - 1);
        std::size_t slot = static_cast<std::size_t>(mix(fingerprint(key))) & mask_;
        while (slots_[slot].run != 0) slot = (slot + 1) & mask_;
        slots_[slot] = Slot{fingerprint(key), run};
    }
}

}  // namespace pellora::adblock::engine
