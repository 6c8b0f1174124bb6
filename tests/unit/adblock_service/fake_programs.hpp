#pragma once

#include "adblock/system_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pellora::testing {

// gsettings, iptables and ip6tables as scripts in a private directory: each call appends
// "program arg..." to a log. `fail(program, stderr)` makes it exit 1 with that error output,
// `answer(arguments, text)` makes it print the text for exactly those arguments, `remove` takes
// the program off the path.
class FakePrograms {
public:
    FakePrograms() {
        char pattern[] = "/tmp/pellora-fake-programs-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "fail");
        std::filesystem::create_directories(dir_ / "answers");
        for (const char* program : {"gsettings", "iptables", "ip6tables"}) install(program);
    }
    ~FakePrograms() { std::filesystem::remove_all(dir_); }

    adblock::SystemCommands commands(bool desktop_user = true) const {
        adblock::SystemCommands commands;
        commands.run = [this](std::string program, std::vector<std::string> arguments) {
            return runtime::run_program_blocking(spec(std::move(program), std::move(arguments)));
        };
        if (desktop_user) {
            commands.gsettings = [this](std::vector<std::string> arguments) {
                return runtime::run_program_blocking(spec("gsettings", std::move(arguments)));
            };
        }
        return commands;
    }

    runtime::ProgramSpec spec(std::string program, std::vector<std::string> arguments) const {
        runtime::ProgramSpec spec;
        spec.program = std::move(program);
        spec.arguments = std::move(arguments);
        spec.environment = {{"PATH", (dir_ / "bin").string()}, {"FAKE_DIR", dir_.string()}};
        return spec;
    }

    std::vector<std::string> calls() const {
        std::ifstream file(dir_ / "calls.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }
    void clear_calls() const { std::filesystem::remove(dir_ / "calls.log"); }

    void fail(const std::string& program, const std::string& error_output) const {
        std::ofstream(dir_ / "fail" / program) << error_output;
    }
    void answer(const std::string& arguments, const std::string& text) const {
        std::ofstream(dir_ / "answers" / key(arguments)) << text;
    }
    void remove(const std::string& program) const { std::filesystem::remove(dir_ / "bin" / program); }
    void restore(const std::string& program) const { install(program); }
    const std::filesystem::path& dir() const { return dir_; }

private:
    static std::string key(std::string arguments) {
        for (char& c : arguments) {
            if (c == ' ' || c == '/' || c == '\'') c = '_';
        }
        return arguments;
    }

    void install(const std::string& program) const {
        const auto path = dir_ / "bin" / program;
        // Shell built-ins only: PATH holds nothing but these fakes.
        std::ofstream(path) << "#!/bin/sh\n"
                               "name=${0##*/}\n"
                               "echo \"$name $*\" >> \"$FAKE_DIR/calls.log\"\n"
                               "key=\"$name $*\"; key=$(printf %s \"$key\" | /usr/bin/tr \" /'\" ___)\n"
                               "[ -f \"$FAKE_DIR/answers/$key\" ] && while IFS= read -r l; do echo \"$l\"; done < \"$FAKE_DIR/answers/$key\"\n"
                               "if [ -f \"$FAKE_DIR/fail/$name\" ]; then\n"
                               "  while IFS= read -r l; do echo \"$l\" >&2; done < \"$FAKE_DIR/fail/$name\"; exit 1\n"
                               "fi\n"
                               "exit 0\n";
        ::chmod(path.c_str(), 0755);
    }

    std::filesystem::path dir_;
};

// The QUIC rule as the fake programs log it after "iptables -D" and the like.
inline std::string quic_rule_text() {
    return "OUTPUT -p udp --dport 443 -m mark ! --mark 0x50454c -j DROP -m comment --comment Pellora-BlockQUIC";
}

}  // namespace pellora::testing
