#include "desktop/elevation.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace pellora::desktop {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 if it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte: no overlongs, no surrogates
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string display_form(std::string_view text) {
    std::string shown;
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            shown += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            shown.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return shown;
}

std::vector<std::string> pkexec_arguments(const EnvironmentLookup& environment, const std::string& executable,
                                          const std::vector<std::string>& arguments) {
    std::vector<std::string> result{"env"};
    for (std::string_view name : forwarded_variables) {
        auto value = environment(name);
        if (value && is_valid_utf8(*value)) result.push_back(fmt::format("{}={}", name, *value));
    }
    result.push_back(executable);
    result.insert(result.end(), arguments.begin(), arguments.end());
    return result;
}

int relaunch_elevated(const std::vector<std::string>& arguments) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "Failed to get current exe path: %s\n", error.message().c_str());
        return 1;
    }

    std::vector<std::string> argv_text = pkexec_arguments(process_environment, executable.string(), arguments);
    argv_text.insert(argv_text.begin(), "pkexec");
    std::vector<char*> argv;
    for (auto& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // posix_spawnp looks pkexec up on PATH and reports a failed exec as its result; no shell is involved.
    pid_t child = 0;
    if (::posix_spawnp(&child, "pkexec", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "Pellora requires root privileges. Please run with: sudo %s\n",
                     display_form(executable.string()).c_str());
        return 1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace pellora::desktop
