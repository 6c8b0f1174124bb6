#include "ostrelwire/header.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Whatever a peer sends either fails cleanly or reads back to the same 16 bytes (flags masked).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::ostrelwire;
    auto header = BondingHeader::read_from({data, size});
    if (!header) return 0;
    if ((header->flags & ~FLAGS_KNOWN) != 0) std::abort();

    std::array<std::uint8_t, HEADER_SIZE> out{};
    if (!header->write_to(out)) std::abort();
    std::array<std::uint8_t, HEADER_SIZE> expected{};
    std::memcpy(expected.data(), data, HEADER_SIZE);
    expected[1] &= FLAGS_KNOWN;
    if (out != expected) std::abort();
    return 0;
}
