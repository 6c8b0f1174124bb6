#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The web user interface compressed into the executable at build time (tools/bundle-embed).
namespace pellora::shell {

struct BundleFile {
    std::string_view path;  // "/index.html", "/assets/index-x.js"
    std::span<const unsigned char> compressed;  // Brotli
    std::size_t size = 0;                       // after decompression
};

// The real bundle, generated from frontend/dist.
std::span<const BundleFile> embedded_bundle();
// The tray's image, "/icon.png", generated from src/tray/icons.
std::span<const BundleFile> tray_icon_bundle();

std::string_view mime_type(std::string_view path);

class Bundle {
public:
    explicit Bundle(std::span<const BundleFile> files) : files_(files) {}

    // The file under exactly this path, or null.
    const BundleFile* find(std::string_view path) const;
    // What a request for `path` is answered with: the file, or index.html for "/" and for any path
    // that names no file, so a reload on a client-side route keeps that route. Null only when the
    // bundle has no index.html.
    const BundleFile* resolve(std::string_view path) const;

private:
    std::span<const BundleFile> files_;
};

// The file's bytes; empty when the table entry does not decompress to its recorded size.
std::string inflate(const BundleFile& file);

}  // namespace pellora::shell
