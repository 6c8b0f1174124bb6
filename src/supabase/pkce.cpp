#include "supabase/pkce.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace pellora::supabase {

std::string generate_code_verifier() {
    // Bytes at or above 198 (3 * 66) are drawn again, so that every character is equally likely.
    constexpr unsigned limit = 3 * verifier_alphabet.size();
    std::string verifier;
    verifier.reserve(verifier_length);
    std::array<unsigned char, 96> pool{};
    while (verifier.size() < verifier_length) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
            throw std::runtime_error("the system's random generator failed");
        }
        for (unsigned char byte : pool) {
            if (byte >= limit || verifier.size() == verifier_length) continue;
            verifier += verifier_alphabet[byte % verifier_alphabet.size()];
        }
    }
    return verifier;
}

std::string code_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    std::string text(4 * ((digest.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest.data(),
                                  static_cast<int>(digest.size()));
    text.resize(static_cast<std::size_t>(written));
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string form_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_alnum || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

}  // namespace pellora::supabase
