#include "supabase/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace pellora::supabase {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

using Decoded = boost::system::result<std::vector<std::uint8_t>, std::string>;

Decoded invalid(std::string why) { return Decoded(boost::system::in_place_error, std::move(why)); }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

Decoded base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return invalid(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        if (!in_alphabet(text[i])) return invalid(fmt::format("invalid symbol {:?} at offset {}", text[i], i));
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    if (!text.empty()) {
        int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        if (n < 0) return invalid("invalid base64 text");
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace pellora::supabase
