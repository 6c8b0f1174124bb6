#include "adblock/engine/flat_index.hpp"

#include <algorithm>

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

    slots_.assign(distinct + distinct * 3 / 7 + 1, Slot{});
    ids_.push_back(0);  // position 0 stays unused so that value 0 can mark an empty slot
    for (std::size_t i = 0; i < entries.size();) {
        const std::uint32_t print = fingerprint(entries[i].first);
        std::size_t end = i;
        while (end < entries.size() && fingerprint(entries[end].first) == print) ++end;
        std::uint32_t value = 0;
        if (end - i == 1 && entries[i].second < kInline) {
            value = kInline | entries[i].second;
        } else {
            value = static_cast<std::uint32_t>(ids_.size());
            ids_.push_back(static_cast<std::uint32_t>(end - i));
            for (std::size_t k = i; k < end; ++k) ids_.push_back(entries[k].second);
        }
        std::size_t slot = home(print);
        while (slots_[slot].value != 0) slot = slot + 1 == slots_.size() ? 0 : slot + 1;
        slots_[slot] = Slot{print, value};
        i = end;
    }
    ids_.shrink_to_fit();

    unsigned bits = 6;
    while ((std::size_t{1} << bits) < distinct * 8 && bits < 32) ++bits;
    filter_.assign((std::size_t{1} << bits) / 64, 0);
    filter_shift_ = 32 - bits;
    for (const Slot& slot : slots_) {
        if (slot.value == 0) continue;
        const std::uint32_t bit = (slot.fingerprint * 0x85ebca6bu) >> filter_shift_;
        filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
}

}  // namespace pellora::adblock::engine
