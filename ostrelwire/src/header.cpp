#include "ostrelwire/header.hpp"

#include "byte_io.hpp"

namespace pellora::ostrelwire {

Expected<void> BondingHeader::write_to(std::span<std::uint8_t> buffer) const noexcept {
    if (buffer.size() < HEADER_SIZE) {
        return Error{ErrorKind::InvalidInput, "Buffer too small for header"};
    }
    std::uint8_t* p = buffer.data();
    p[0] = magic;
    p[1] = flags;
    byte_io::put_u16_be(p + 2, channel_id);
    byte_io::put_u32_be(p + 4, sequence);
    byte_io::put_u32_be(p + 8, reserved32);
    byte_io::put_u16_be(p + 12, payload_len);
    byte_io::put_u16_be(p + 14, reserved16);
    return {};
}

Expected<BondingHeader> BondingHeader::read_from(std::span<const std::uint8_t> data) noexcept {
    if (data.size() < HEADER_SIZE) {
        return Error{ErrorKind::UnexpectedEof, "Data too short for header"};
    }
    const std::uint8_t* p = data.data();
    if (p[0] != MAGIC) {
        return Error{ErrorKind::InvalidData, "Invalid magic byte"};
    }
    BondingHeader header;
    header.magic = MAGIC;
    header.flags = static_cast<std::uint8_t>(p[1] & FLAGS_KNOWN);
    header.channel_id = byte_io::get_u16_be(p + 2);
    header.sequence = byte_io::get_u32_be(p + 4);
    header.reserved32 = byte_io::get_u32_be(p + 8);
    header.payload_len = byte_io::get_u16_be(p + 12);
    header.reserved16 = byte_io::get_u16_be(p + 14);
    return header;
}

}  // namespace pellora::ostrelwire
