#include "shell/bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace pellora::shell {

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const auto extension = name.substr(dot);
        for (const auto& [suffix, type] : types)
            if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

const BundleFile* Bundle::find(std::string_view path) const {
    const auto found = std::find_if(files_.begin(), files_.end(), [&](const BundleFile& f) { return f.path == path; });
    return found == files_.end() ? nullptr : &*found;
}

const BundleFile* Bundle::resolve(std::string_view path) const {
    if (path != "/")
        if (const auto* file = find(path)) return file;
    return find("/index.html");
}

std::string inflate(const BundleFile& file) {
    std::string out(file.size, '\0');
    std::size_t decoded = out.size();
    const auto status = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return {};
    return out;
}

}  // namespace pellora::shell
