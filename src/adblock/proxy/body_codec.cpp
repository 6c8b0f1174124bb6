#include "adblock/proxy/body_codec.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <boost/throw_exception.hpp>

#include <array>
#include <stdexcept>
#include <climits>

namespace pellora::adblock::proxy {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr int kGzipWindow = 15 + 16;
constexpr int kRawWindow = -15;

CodecResult decoded(std::string bytes) { return CodecResult(boost::system::in_place_value, std::move(bytes)); }

CodecResult inflate_body(std::string_view body, int window_bits, std::size_t max_decoded, const char* failure) {
    if (body.size() > UINT_MAX) return CodecError{failure};
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) return CodecError{failure};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    std::string out;
    std::array<char, kChunk> buffer{};
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = buffer.size();
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        if (out.size() > max_decoded) status = Z_BUF_ERROR;
        else if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated input
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return CodecError{failure};
    return decoded(std::move(out));
}

CodecResult brotli_decode(std::string_view body, std::size_t max_decoded) {
    constexpr const char* failure = "Failed to decompress brotli body";
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return CodecError{failure};
    const auto* next_in = reinterpret_cast<const uint8_t*>(body.data());
    std::size_t available_in = body.size();
    std::string out;
    std::array<uint8_t, kChunk> buffer{};
    BrotliDecoderResult status = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= max_decoded) {
        uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        status = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out.size() > max_decoded) return CodecError{failure};
    return decoded(std::move(out));
}

CodecResult deflate_body(std::string_view text, int window_bits, const char* failure, const char* finish_failure) {
    if (text.size() > UINT_MAX) return CodecError{failure};
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return CodecError{failure};
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return CodecError{finish_failure};
    return decoded(std::move(out));
}

CodecResult brotli_encode(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() || BrotliEncoderCompress(4, 22, BROTLI_MODE_TEXT, text.size(),
                                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                                             reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE)
        return CodecError{"Failed to brotli compress body"};
    out.resize(size);
    return decoded(std::move(out));
}

}  // namespace

void throw_exception_from_error(const CodecError& error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(error.message), loc);
}

CodecResult decompress_body(std::string_view body, std::string_view encoding, std::size_t max_decoded) {
    if (encoding == "br") return brotli_decode(body, max_decoded);
    if (encoding == "gzip" || encoding == "x-gzip")
        return inflate_body(body, kGzipWindow, max_decoded, "Failed to decompress gzip body");
    if (encoding == "deflate") return inflate_body(body, kRawWindow, max_decoded, "Failed to decompress deflate body");
    if (encoding == "identity" || encoding.empty()) {
        if (body.size() > max_decoded) return CodecError{"Decoded HTML body too large"};
        return decoded(std::string(body));
    }
    return CodecError{fmt::format("Unsupported content encoding: {}", encoding)};
}

CodecResult recompress_body(std::string_view text, std::string_view encoding) {
    if (encoding == "br") return brotli_encode(text);
    if (encoding == "gzip" || encoding == "x-gzip")
        return deflate_body(text, kGzipWindow, "Failed to gzip compress body", "Failed to finish gzip compression");
    if (encoding == "deflate")
        return deflate_body(text, kRawWindow, "Failed to deflate compress body", "Failed to finish deflate compression");
    if (encoding == "identity" || encoding.empty()) return decoded(std::string(text));
    return CodecError{fmt::format("Unsupported content encoding for recompression: {}", encoding)};
}

}  // namespace pellora::adblock::proxy
