#include "adblock/lists/text_decoding.hpp"

#include <algorithm>
#include <cstdint>

namespace pellora::adblock::lists {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t valid_sequence(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
        length = 2, code = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        length = 3, code = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        length = 4, code = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
    const std::string type = lower(content_type);
    const std::size_t charset = type.find("charset=");
    if (charset != std::string::npos) {
        std::string name = type.substr(charset + 8);
        name = name.substr(0, name.find(';'));
        std::erase(name, '"');
        if (name == "iso-8859-1" || name == "latin1" || name == "latin-1") {
            std::string out;
            out.reserve(body.size());
            for (unsigned char c : body) append_utf8(out, c);
            return out;
        }
    }
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t length = valid_sequence(body, i);
        if (length == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(body.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace pellora::adblock::lists
