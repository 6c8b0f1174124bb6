#pragma once

#include <string>
#include <string_view>

// RFC 7636 code verifiers and S256 challenges for the browser sign-in.
namespace pellora::supabase {

inline constexpr std::string_view verifier_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t verifier_length = 64;

// 64 characters, each drawn uniformly from the 66-character alphabet by OpenSSL's generator.
std::string generate_code_verifier();

// base64url (no padding) of SHA-256 over the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+".
std::string form_encode(std::string_view text);

}  // namespace pellora::supabase
