#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/noise.hpp"
#include "tunnel/wireguard/tai64n.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace pellora::wireguard {
namespace {

using namespace testing;
using crypto::Key;

constexpr std::string_view sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

Bytes sunscreen_bytes() { return Bytes(sunscreen.begin(), sunscreen.end()); }

Key key_0x80() {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    return key;
}

TEST(X25519, MatchesRfc7748) {
    struct Case { std::string_view scalar, point, shared; };
    constexpr Case cases[] = {
        // section 5.2, first vector
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // section 6.1: Alice's private key with Bob's public key, and the reverse
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const Case& c : cases) {
        Key shared;
        ASSERT_TRUE(crypto::x25519(array_from_hex<32>(c.scalar), array_from_hex<32>(c.point), shared));
        EXPECT_EQ(shared, array_from_hex<32>(c.shared)) << c.scalar;
    }
    Key alice_public;
    ASSERT_TRUE(crypto::x25519_public_key(array_from_hex<32>(cases[1].scalar), alice_public));
    EXPECT_EQ(alice_public, array_from_hex<32>(cases[2].point));
}

TEST(X25519, RefusesLowOrderPoints) {
    Key shared;
    EXPECT_FALSE(crypto::x25519(array_from_hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                                Key{}, shared));
    EXPECT_EQ(shared, Key{});
}

TEST(ChaCha20Poly1305, MatchesRfc8439Section282) {
    const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const auto nonce = array_from_hex<12>("070000004041424344454647");
    const Bytes expected = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    const Bytes plain = sunscreen_bytes();
    Bytes sealed(plain.size() + 16);
    ASSERT_TRUE(crypto::chacha20_poly1305_seal(key_0x80(), nonce, plain, aad, sealed));
    EXPECT_EQ(sealed, expected);

    Bytes opened(plain.size());
    ASSERT_TRUE(crypto::chacha20_poly1305_open(key_0x80(), nonce, sealed, aad, opened));
    EXPECT_EQ(opened, plain);
    sealed[7] ^= 1;
    EXPECT_FALSE(crypto::chacha20_poly1305_open(key_0x80(), nonce, sealed, aad, opened));
}

TEST(XChaCha20Poly1305, MatchesDraftVectors) {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const auto hnonce = array_from_hex<16>("000000090000004a0000000031415927");
    EXPECT_EQ(crypto::hchacha20(key, hnonce),
              array_from_hex<32>("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));

    const auto nonce = array_from_hex<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes expected = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    const Bytes plain = sunscreen_bytes();
    Bytes sealed(plain.size() + 16);
    ASSERT_TRUE(crypto::xaead_seal(key_0x80(), nonce, plain, aad, sealed));
    EXPECT_EQ(sealed, expected);
    Bytes opened(plain.size());
    ASSERT_TRUE(crypto::xaead_open(key_0x80(), nonce, sealed, aad, opened));
    EXPECT_EQ(opened, plain);
    sealed.back() ^= 0x80;
    EXPECT_FALSE(crypto::xaead_open(key_0x80(), nonce, sealed, aad, opened));
}

// The reused per-direction context must give what a fresh one-shot gives, packet after packet.
TEST(TransportCipher, MatchesOneShotAcrossPacketsAndPadding) {
    crypto::TransportCipher sealer{key_0x80(), crypto::TransportCipher::Direction::Seal};
    crypto::TransportCipher opener{key_0x80(), crypto::TransportCipher::Direction::Open};
    struct Case { std::uint64_t counter; std::size_t length; std::size_t padding; };
    constexpr Case cases[] = {{0, 0, 0}, {1, 1, 15}, {2, 1420, 4}, {7, 64, 0}, {1ULL << 40, 100, 12}};
    for (const Case& c : cases) {
        Bytes plain(c.length, 0x5a);
        Bytes sealed(c.length + c.padding + 16);
        ASSERT_TRUE(sealer.seal(c.counter, plain, c.padding, sealed));
        Bytes padded_plain = plain;
        padded_plain.resize(c.length + c.padding, 0);
        Bytes expected(sealed.size());
        ASSERT_TRUE(crypto::aead_seal(key_0x80(), c.counter, padded_plain, {}, expected));
        EXPECT_EQ(sealed, expected) << c.length;
        Bytes opened(padded_plain.size());
        ASSERT_TRUE(opener.open(c.counter, sealed, opened));
        EXPECT_EQ(opened, padded_plain);
        EXPECT_FALSE(opener.open(c.counter + 1, sealed, opened)) << "nonce must be bound";
    }
}

TEST(Blake2s, HashesAndMacsMatchKnownValues) {
    // BLAKE2s-256("abc") from RFC 7693 appendix B.
    const std::string_view abc = "abc";
    const crypto::Bytes abc_bytes{reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()};
    EXPECT_EQ(crypto::blake2s({abc_bytes}),
              array_from_hex<32>("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    // Split input hashes like the whole.
    EXPECT_EQ(crypto::blake2s({abc_bytes.first(1), abc_bytes.subspan(1)}), crypto::blake2s({abc_bytes}));
    const Key key = key_0x80();
    EXPECT_NE(crypto::keyed_blake2s_16(key, abc_bytes), crypto::keyed_blake2s_16(key, abc_bytes.first(2)));
}

TEST(Noise, InitialChainingKeyAndHash) {
    const noise::InitialState state = noise::initial_state();
    EXPECT_EQ(state.chaining_key, array_from_hex<32>("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"));
    EXPECT_EQ(state.hash, array_from_hex<32>("2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3"));
}

TEST(Tai64n, ByteOrderIsTimeOrder) {
    using std::chrono::nanoseconds;
    using namespace std::chrono_literals;
    const Tai64n epoch = tai64n_from_unix(0s);
    EXPECT_EQ(epoch, (array_from_hex<12>("400000000000000a00000000")));
    struct Case { nanoseconds earlier, later; };
    constexpr Case cases[] = {
        {1s, 2s},
        {1s + 999'999'999ns, 2s},        // nanoseconds roll into seconds
        {1'750'000'000s, 1'750'000'000s + 1ns},
        {255s, 256s},                     // a carry across a byte of the seconds
        {0s, 4'294'967'296s},
    };
    for (const Case& c : cases) {
        const Tai64n a = tai64n_from_unix(c.earlier), b = tai64n_from_unix(c.later);
        EXPECT_TRUE(tai64n_after(b, a)) << c.earlier.count();
        EXPECT_FALSE(tai64n_after(a, b));
        EXPECT_FALSE(tai64n_after(a, a));
    }
}

}  // namespace
}  // namespace pellora::wireguard
