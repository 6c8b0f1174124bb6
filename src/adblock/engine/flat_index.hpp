#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace pellora::adblock::engine {

// An immutable multimap from 64-bit keys to rule ids: an open-addressing table of 8-byte slots
// at a load of about 0.7. A key with one id (nearly every host rule) keeps it in its slot; the
// ids of other keys lie next to each other in one array. Slots keep 32 bits of the key only, so a
// lookup may return the ids of another key; every caller checks the rule it gets, so a rare extra
// candidate costs a check and never a wrong answer. Most lookups are for keys that are not there
// (a URL's tokens against the few rules filed under tokens); a bitmap of about eight bits per key
// answers nearly all of them with one load instead of a walk along the probe run.
class FlatIndex {
public:
    // The ids of one key; iterate with a range-for over the temporary.
    class Hits {
    public:
        const std::uint32_t* begin() const { return run_ != nullptr ? run_ : &single_; }
        const std::uint32_t* end() const { return begin() + size_; }
        std::size_t size() const { return size_; }

    private:
        friend class FlatIndex;
        const std::uint32_t* run_ = nullptr;
        std::uint32_t single_ = 0;
        std::uint32_t size_ = 0;
    };

    FlatIndex() = default;
    // Takes (key, id) pairs in any order; ids of one key keep their relative order.
    explicit FlatIndex(std::vector<std::pair<std::uint64_t, std::uint32_t>> entries);

    Hits find(std::uint64_t key) const {
        Hits hits;
        const auto fingerprint = static_cast<std::uint32_t>(key);
        if (!may_contain(fingerprint)) return hits;
        std::size_t i = home(fingerprint);
        while (true) {
            const Slot& slot = slots_[i];
            if (slot.value == 0) return hits;
            if (slot.fingerprint == fingerprint) {
                if (slot.value & kInline) {
                    hits.single_ = slot.value & ~kInline;
                    hits.size_ = 1;
                } else {
                    hits.run_ = ids_.data() + slot.value + 1;
                    hits.size_ = ids_[slot.value];
                }
                return hits;
            }
            i = i + 1 == slots_.size() ? 0 : i + 1;
        }
    }

    std::size_t memory_bytes() const {
        return slots_.capacity() * sizeof(Slot) + ids_.capacity() * sizeof(std::uint32_t) +
               filter_.capacity() * sizeof(std::uint64_t);
    }

private:
    static constexpr std::uint32_t kInline = 0x80000000u;
    struct Slot {
        std::uint32_t fingerprint = 0;
        // 0: empty; kInline | id: the key's only id; otherwise where its run begins in ids_ (length first)
        std::uint32_t value = 0;
    };
    std::size_t home(std::uint32_t fingerprint) const {
        const std::uint32_t mixed = fingerprint * 0x9e3779b1u;
        return static_cast<std::size_t>((static_cast<std::uint64_t>(mixed) * slots_.size()) >> 32);
    }

    // Its own multiplier, so that the filter bit and the home slot come from different mixes.
    bool may_contain(std::uint32_t fingerprint) const {
        if (filter_.empty()) return false;
        const std::uint32_t bit = (fingerprint * 0x85ebca6bu) >> filter_shift_;
        return (filter_[bit >> 6] >> (bit & 63)) & 1;
    }

    std::vector<Slot> slots_;
    std::vector<std::uint64_t> filter_;  // a power of two of bits, at least 64
    std::uint32_t filter_shift_ = 32;
    std::vector<std::uint32_t> ids_;
};

}  // namespace pellora::adblock::engine
