#include "ostrelwire/control.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A decoded message re-encodes to exactly the bytes it was read from (trailing bytes aside).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora::ostrelwire;
    auto message = decode({data, size});
    if (!message) return 0;
    const auto bytes = encode(*message);
    if (bytes.size() > size || std::memcmp(bytes.data(), data, bytes.size()) != 0) std::abort();
    return 0;
}
