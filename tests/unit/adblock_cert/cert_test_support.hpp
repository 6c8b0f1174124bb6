#pragma once

#include "runtime/child_process.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellora::adblock::cert::testing {

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-cert-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline runtime::ProgramOutput run(std::string program, std::vector<std::string> arguments) {
    runtime::ProgramSpec spec{.program = std::move(program), .arguments = std::move(arguments)};
    auto result = runtime::run_program_blocking(std::move(spec));
    return result ? *result : runtime::ProgramOutput{};
}

}  // namespace pellora::adblock::cert::testing
