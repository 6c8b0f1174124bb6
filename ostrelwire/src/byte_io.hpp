#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Explicit byte-by-byte codecs: no struct casts, so layout and host endianness never matter.
namespace pellora::ostrelwire::byte_io {

inline void put_u16_be(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void put_u32_be(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t get_u16_be(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t get_u32_be(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

template <class T>
void put_le(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

template <class T>
T get_le(const std::uint8_t* p) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v = static_cast<T>(v | (static_cast<T>(p[i]) << (8 * i)));
    }
    return v;
}

// Appends little-endian fields into a buffer whose size the caller has already checked.
class Writer {
public:
    explicit Writer(std::uint8_t* out) noexcept : out_(out) {}

    template <class T>
    void le(T v) noexcept {
        put_le(out_ + pos_, v);
        pos_ += sizeof(T);
    }
    void bytes(std::span<const std::uint8_t> b) noexcept {
        for (std::uint8_t c : b) out_[pos_++] = c;
    }
    std::size_t written() const noexcept { return pos_; }

private:
    std::uint8_t* out_;
    std::size_t pos_ = 0;
};

// Reads little-endian fields; every read checks what is left first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    std::size_t remaining() const noexcept { return data_.size() - pos_; }

    template <class T>
    bool le(T& v) noexcept {
        if (remaining() < sizeof(T)) return false;
        v = get_le<T>(data_.data() + pos_);
        pos_ += sizeof(T);
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
        if (remaining() < n) return false;
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace pellora::ostrelwire::byte_io
