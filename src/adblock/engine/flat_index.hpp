#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace pellora::adblock::engine {

// An immutable multimap from 64-bit keys to rule ids: the ids of one key lie next to each other
// in one array, and an open-addressing table of 8-byte slots finds a key's run in a probe or two.
// Slots keep 32 bits of the key only, so a lookup may return the ids of another key; every caller
// checks the rule it gets, so a rare extra candidate costs a check and never a wrong answer.
class FlatIndex {
public:
    FlatIndex() = default;
    // Takes (key, id) pairs in any order; ids of one key keep their relative order.
    explicit FlatIndex(std::vector<std::pair<std::uint64_t, std::uint32_t>> entries);

    std::span<const std::uint32_t> find(std::uint64_t key) const {
        if (slots_.empty()) return {};
        const auto fingerprint = static_cast<std::uint32_t>(key);
        std::size_t i = static_cast<std::size_t>(mix(fingerprint)) & mask_;
        while (true) {
            const Slot& slot = slots_[i];
            if (slot.run == 0) return {};
            if (slot.fingerprint == fingerprint) return {ids_.data() + slot.run + 1, ids_[slot.run]};
            i = (i + 1) & mask_;
        }
    }

    std::size_t size() const { return ids_.size(); }
    std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot) + ids_.capacity() * sizeof(std::uint32_t); }

private:
    struct Slot {
        std::uint32_t fingerprint = 0;
        std::uint32_t run = 0;  // where the key's run begins in ids_ (its length first); 0: empty
    };
    static std::uint64_t mix(std::uint32_t fingerprint) { return (fingerprint * 0x9e3779b97f4a7c15ull) >> 29; }

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> ids_;
    std::size_t mask_ = 0;
};

}  // namespace pellora::adblock::engine
