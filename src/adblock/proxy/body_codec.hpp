#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// The content encodings an HTML page may arrive in: "br", "gzip"/"x-gzip", raw "deflate",
// "identity" and "" (none). Names are lower-cased by the caller.
namespace pellora::adblock::proxy {

struct CodecError {
    std::string message;
};

[[noreturn]] void throw_exception_from_error(const CodecError& error, const boost::source_location& loc);

using CodecResult = boost::system::result<std::string, CodecError>;

// Fails beyond `max_decoded` bytes of output, so a small bomb never becomes a large page in memory.
CodecResult decompress_body(std::string_view body, std::string_view encoding, std::size_t max_decoded);
CodecResult recompress_body(std::string_view text, std::string_view encoding);

}  // namespace pellora::adblock::proxy
