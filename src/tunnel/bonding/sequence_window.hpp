#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellora::bonding {

// The last CAPACITY sequence numbers accepted, for duplicate detection: a ring in arrival order
// plus an open-addressing set over the same numbers. All storage is reserved at construction.
class SequenceWindow {
public:
    static constexpr std::size_t CAPACITY = 4096;

    SequenceWindow();

    bool contains(std::uint32_t sequence) const noexcept;
    // Forgets the oldest number once CAPACITY are held. `sequence` must not be held already.
    void insert(std::uint32_t sequence) noexcept;
    void clear() noexcept;
    std::size_t size() const noexcept { return count_; }

private:
    static constexpr std::size_t SLOTS = 2 * CAPACITY;  // load factor at most 1/2
    static constexpr std::size_t MASK = SLOTS - 1;

    static std::size_t home(std::uint32_t sequence) noexcept;
    std::size_t slot_of(std::uint32_t sequence) const noexcept;  // SLOTS when absent
    void erase(std::uint32_t sequence) noexcept;

    std::vector<std::uint32_t> ring_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint8_t> occupied_;
};

}  // namespace pellora::bonding
