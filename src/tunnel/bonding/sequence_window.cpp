#include "tunnel/bonding/sequence_window.hpp"

#include <algorithm>

namespace pellora::bonding {

static_assert((SequenceWindow::CAPACITY & (SequenceWindow::CAPACITY - 1)) == 0, "slot mask needs a power of two");

SequenceWindow::SequenceWindow() : ring_(CAPACITY), keys_(SLOTS), occupied_(SLOTS, 0) {}

std::size_t SequenceWindow::home(std::uint32_t sequence) noexcept {
    // Fibonacci hashing: consecutive numbers land far apart, so runs do not cluster.
    return static_cast<std::size_t>((sequence * 2654435761u) >> 19) & MASK;
}

std::size_t SequenceWindow::slot_of(std::uint32_t sequence) const noexcept {
    for (std::size_t i = home(sequence);; i = (i + 1) & MASK) {
        if (!occupied_[i]) return SLOTS;
        if (keys_[i] == sequence) return i;
    }
}

bool SequenceWindow::contains(std::uint32_t sequence) const noexcept { return slot_of(sequence) != SLOTS; }

void SequenceWindow::insert(std::uint32_t sequence) noexcept {
    if (count_ == CAPACITY) {
        erase(ring_[oldest_]);
        oldest_ = (oldest_ + 1) % CAPACITY;
        --count_;
    }
    ring_[(oldest_ + count_) % CAPACITY] = sequence;
    ++count_;
    std::size_t i = home(sequence);
    while (occupied_[i]) i = (i + 1) & MASK;
    keys_[i] = sequence;
    occupied_[i] = 1;
}

// Backward-shift deletion: no tombstones, so lookups never slow down as the window turns over.
void SequenceWindow::erase(std::uint32_t sequence) noexcept {
    std::size_t hole = slot_of(sequence);
    if (hole == SLOTS) return;
    occupied_[hole] = 0;
    for (std::size_t j = (hole + 1) & MASK; occupied_[j]; j = (j + 1) & MASK) {
        const std::size_t k = home(keys_[j]);
        // An entry may fill the hole only if its home is not cyclically within (hole, j].
        const bool home_between = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
        if (home_between) continue;
        keys_[hole] = keys_[j];
        occupied_[hole] = 1;
        occupied_[j] = 0;
        hole = j;
    }
}

void SequenceWindow::clear() noexcept {
    std::fill(occupied_.begin(), occupied_.end(), 0);
    oldest_ = 0;
    count_ = 0;
}

}  // namespace pellora::bonding
