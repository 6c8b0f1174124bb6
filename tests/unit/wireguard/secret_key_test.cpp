#include "tunnel/wireguard/secret_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace pellora::wireguard::crypto {
namespace {

Key filled(std::uint8_t value) {
    Key key;
    key.fill(value);
    return key;
}

bool all_zero(const Key& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretKey, NoCopyOfTheKeyIsLeftBehind) {
    Key source = filled(0x5a);
    SecretKey first(std::move(source));
    EXPECT_TRUE(all_zero(source)) << "taking the bytes over wipes where they came from";
    EXPECT_EQ(first.bytes(), filled(0x5a));

    SecretKey second(std::move(first));
    EXPECT_TRUE(all_zero(first.bytes())) << "moved-from by construction";
    EXPECT_EQ(second.bytes(), filled(0x5a));

    SecretKey third;
    third = std::move(second);
    EXPECT_TRUE(all_zero(second.bytes())) << "moved-from by assignment";
    EXPECT_EQ(third.bytes(), filled(0x5a));

    SecretKey overwritten(filled(0x11));
    overwritten = third.clone();
    EXPECT_EQ(overwritten.bytes(), filled(0x5a));
    EXPECT_EQ(third.bytes(), filled(0x5a)) << "a clone is a second owner, the first keeps its key";

    // The storage a destroyed key occupied holds zeros.
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* placed = new (storage) SecretKey(filled(0x77));
    placed->~SecretKey();
    EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace pellora::wireguard::crypto
