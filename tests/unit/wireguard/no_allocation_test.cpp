// The data path must not allocate: counts C++ and OpenSSL allocations around encapsulate/decapsulate.
#include "tunnel/wireguard/session.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};

void* counting_malloc(std::size_t n, const char*, int) {
    ++allocations;
    return std::malloc(n);
}
void* counting_realloc(void* p, std::size_t n, const char*, int) {
    ++allocations;
    return std::realloc(p, n);
}
void counting_free(void* p, const char*, int) { std::free(p); }

// Before main, so that OpenSSL has not allocated yet and still accepts the hooks.
const bool openssl_hooked = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

}  // namespace

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pellora::wireguard {
namespace {

using namespace testing;

TEST(DataPath, EncapsulateAndDecapsulateDoNotAllocate) {
    ASSERT_TRUE(openssl_hooked);
    FakeClock clock;
    const auto ka = crypto::x25519_generate_private(), kb = crypto::x25519_generate_private();
    crypto::Key pa, pb;
    ASSERT_TRUE(crypto::x25519_public_key(ka, pa));
    ASSERT_TRUE(crypto::x25519_public_key(kb, pb));
    auto a = Session::create({ka, pb, std::nullopt, std::nullopt, 0, nullptr}, clock).value();
    auto b = Session::create({kb, pa, std::nullopt, std::nullopt, 0, nullptr}, clock).value();
    Bytes out_a(65536), out_b(65536), datagram;
    const auto pass = [&](const Outcome& o, Session& to, Bytes& out) {
        datagram.assign(o.packet().begin(), o.packet().end());
        return to.decapsulate(datagram, out);
    };
    const long at_start = allocations.load();
    const Outcome response = pass(a->format_handshake_initiation(out_a), *b, out_b);
    const Outcome keepalive = pass(response, *a, out_a);
    ASSERT_EQ(pass(keepalive, *b, out_b).kind(), Outcome::Kind::Done);
    ASSERT_GT(allocations.load() - at_start, 0) << "the handshake allocates, so the counting works";

    Bytes packet(1420, 0x11);
    packet[0] = 0x45;
    packet[2] = 1420 >> 8;
    packet[3] = 1420 & 0xff;
    datagram.reserve(2048);
    Bytes echo;
    echo.reserve(2048);
    const long before = allocations.load();
    for (int i = 0; i < 100; ++i) {
        const Outcome sent = a->encapsulate(packet, out_a);
        const Outcome got = b->decapsulate(sent.packet(), out_b);
        ASSERT_EQ(got.kind(), Outcome::Kind::WriteToTunnelV4);
        echo.assign(got.packet().begin(), got.packet().end());
        const Outcome back = b->encapsulate(echo, out_b);
        ASSERT_EQ(a->decapsulate(back.packet(), out_a).kind(), Outcome::Kind::WriteToTunnelV4);
        clock.advance(std::chrono::milliseconds{10});
        b->update_timers(out_b);
    }
    EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace pellora::wireguard
