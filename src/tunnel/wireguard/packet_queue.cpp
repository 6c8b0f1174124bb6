#include "tunnel/wireguard/packet_queue.hpp"

#include <cstring>

namespace pellora::wireguard {

std::size_t PacketQueue::used_end() const {
    if (count_ == 0) return 0;
    const Entry& last = entries_[(head_ + count_ - 1) % max_packets];
    return last.offset + last.length;
}

void PacketQueue::compact() {
    std::size_t write = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& e = entries_[(head_ + i) % max_packets];
        std::memmove(storage_.data() + write, storage_.data() + e.offset, e.length);
        e.offset = write;
        write += e.length;
    }
}

bool PacketQueue::push(std::span<const std::uint8_t> packet) {
    if (packet.size() > storage_.size()) return false;
    if (count_ == max_packets) pop();
    if (storage_.size() - used_end() < packet.size()) {
        compact();
        while (storage_.size() - used_end() < packet.size()) {
            pop();
            compact();
        }
    }
    const std::size_t offset = used_end();
    if (!packet.empty()) std::memcpy(storage_.data() + offset, packet.data(), packet.size());
    entries_[(head_ + count_) % max_packets] = {offset, packet.size()};
    ++count_;
    return true;
}

std::span<const std::uint8_t> PacketQueue::front() const {
    const Entry& e = entries_[head_];
    return {storage_.data() + e.offset, e.length};
}

void PacketQueue::pop() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % max_packets;
    --count_;
}

void PacketQueue::clear() {
    head_ = 0;
    count_ = 0;
}

}  // namespace pellora::wireguard
