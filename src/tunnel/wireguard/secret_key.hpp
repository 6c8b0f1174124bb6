#pragma once

#include "tunnel/wireguard/crypto.hpp"

// A private key that leaves no copy behind: move-only, and its bytes are wiped when it is
// destroyed and when it is moved from, so records that carry it can travel by move.
namespace pellora::wireguard::crypto {

class SecretKey {
public:
    SecretKey() noexcept = default;
    // Takes the bytes over and wipes the source; only from an rvalue, so a copy is never implicit.
    SecretKey(Key&& bytes) noexcept : bytes_(bytes) { wipe(bytes); }
    SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }
    SecretKey& operator=(SecretKey&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_);
        }
        return *this;
    }
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { wipe(bytes_); }

    const Key& bytes() const noexcept { return bytes_; }
    // For filling the key in place (a random generator, a decoder).
    MutableBytes writable() noexcept { return bytes_; }
    // A second owner, for a caller that must hand the same key over more than once.
    SecretKey clone() const noexcept {
        SecretKey copy;
        copy.bytes_ = bytes_;
        return copy;
    }

private:
    Key bytes_{};
};

}  // namespace pellora::wireguard::crypto
