#pragma once

#include <cstdint>
#include <string_view>

namespace pellora::adblock::engine {

// FNV-1a: cheap enough to run inline while scanning a URL, and stable across builds so that the
// indexes of a compiled engine and the hashes of a request agree.
inline constexpr std::uint64_t kHashSeed = 14695981039346656037ull;

constexpr std::uint64_t hash_step(std::uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ull; }

constexpr std::uint64_t hash_text(std::string_view text, std::uint64_t h = kHashSeed) {
    for (char c : text) h = hash_step(h, static_cast<unsigned char>(c));
    return h;
}

// Entity keys ("google.*") live in the same tables as host keys; the salt keeps them apart.
constexpr std::uint64_t entity_hash(std::string_view name) { return hash_text(name, kHashSeed ^ 0x9e3779b97f4a7c15ull); }

// One of 32 bits per token: a rule whose tokens' bits are not all set in a URL's mask cannot match it.
constexpr std::uint32_t token_bit(std::uint64_t token_hash) { return 1u << ((token_hash >> 40) & 31); }

constexpr bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

constexpr char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace pellora::adblock::engine
