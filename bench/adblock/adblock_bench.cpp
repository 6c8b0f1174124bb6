// Builds our engine and the peer engine from the same real lists, decides the same crawled
// requests with both, and prints build time, median and p99 match time and memory, with ratios.
// Every request whose decision differs is written to differential.tsv for classification.
//   adblock_bench [lists dir] [sitelist] [output dir]
#include "adblock/engine/filter_engine.hpp"

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pellora::adblock::engine;

namespace {

struct BenchRequest {
    std::string url;
    std::string source;
    std::string type;
};

struct Figures {
    double build_ms = 0;
    double median_ns = 0;
    double p99_ns = 0;
    double memory_bytes = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The crawl carries no headers, so the type comes from the extension, as the proxy infers it
// when a request has neither sec-fetch-dest nor a telling accept header.
std::string type_from_extension(const std::string& url) {
    std::string path = url;
    const std::size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::map<std::string, std::string> kTypes = {
        {"js", "script"},  {"mjs", "script"},  {"css", "stylesheet"}, {"png", "image"},  {"jpg", "image"},
        {"jpeg", "image"}, {"gif", "image"},   {"svg", "image"},      {"webp", "image"}, {"ico", "image"},
        {"avif", "image"}, {"woff", "font"},   {"woff2", "font"},     {"ttf", "font"},   {"otf", "font"},
        {"eot", "font"},   {"mp4", "media"},   {"webm", "media"},     {"ogg", "media"},  {"mp3", "media"},
        {"flac", "media"}, {"m4a", "media"},   {"html", "document"},  {"htm", "document"},
        {"json", "xmlhttprequest"}, {"xml", "xmlhttprequest"}};
    const auto it = kTypes.find(ext);
    return it == kTypes.end() ? "other" : it->second;
}

std::size_t heap_in_use() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path lists_dir = argc > 1 ? argv[1] : fs::path(PELLORA_BENCH_DATA) / "filter_lists";
    const fs::path sitelist = argc > 2 ? argv[2] : fs::path(PELLORA_BENCH_DATA) / "sitelist.txt";
    const fs::path out_dir = argc > 3 ? argv[3] : fs::temp_directory_path() / "pellora-adblock-bench";
    if (!fs::is_directory(lists_dir) || !fs::is_regular_file(sitelist)) {
        std::fprintf(stderr, "missing data: run scripts/setup.d/adblock.sh (looked in %s)\n", lists_dir.c_str());
        return 2;
    }
    fs::create_directories(out_dir);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(lists_dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    std::size_t lines = 0;
    for (const auto& file : files) {
        texts.push_back(read_file(file));
        lines += static_cast<std::size_t>(std::count(texts.back().begin(), texts.back().end(), '\n'));
    }

    // Two passes over the crawl: without a source, and with the page each request was crawled
    // from (the latest URL whose path is "/") as its source, so that party and domain options
    // take part too.
    std::vector<BenchRequest> requests;
    std::size_t pass_size = 0;
    {
        std::vector<std::string> urls;
        std::ifstream in(sitelist);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) urls.push_back(line);
        }
        pass_size = urls.size();
        for (const std::string& url : urls) requests.push_back({url, "", type_from_extension(url)});
        std::string page;
        for (const std::string& url : urls) {
            const std::size_t scheme = url.find("://");
            const std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
            const bool is_page = slash != std::string::npos && slash + 1 == url.size();
            requests.push_back({url, is_page ? "" : page, is_page ? "document" : type_from_extension(url)});
            if (is_page) page = url;
        }
    }
    const fs::path requests_path = out_dir / "requests.tsv";
    {
        std::ofstream out(requests_path);
        for (const auto& r : requests) out << r.url << '\t' << r.source << '\t' << r.type << '\n';
    }

    // Ours: median of five builds; memory is the heap the last one holds.
    Figures ours;
    std::vector<double> builds;
    FilterEngine engine;
    std::size_t memory = 0;
    for (int round = 0; round < 5; ++round) {
        engine = FilterEngine();
        const std::size_t before = heap_in_use();
        const auto start = std::chrono::steady_clock::now();
        FilterSet set;
        for (const auto& text : texts) set.add_filters(text);
        engine = std::move(set).compile();
        builds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        memory = heap_in_use() - before;
    }
    ours.build_ms = percentile(builds, 0.5);
    ours.memory_bytes = static_cast<double>(memory);

    std::vector<std::pair<bool, std::string>> decisions(requests.size());
    auto decide = [&](const BenchRequest& r) {
        Request request;
        if (!request.parse(r.url, r.source, r.type)) return NetworkMatch{};
        return engine.match(request);
    };
    for (const auto& r : requests) (void)decide(r);  // warm caches, as the peer warms its JIT
    std::vector<double> times(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        const NetworkMatch match = decide(requests[i]);
        times[i] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        decisions[i] = {match.blocked(), std::string(match.filter)};
    }
    ours.median_ns = percentile(times, 0.5);
    ours.p99_ns = percentile(times, 0.99);

    const fs::path peer_decisions = out_dir / "peer_decisions.tsv";
    const std::string command = "node --expose-gc '" + (fs::path(PELLORA_BENCH_DIR) / "peer.mjs").string() + "' '" +
                                lists_dir.string() + "' '" + requests_path.string() + "' '" + peer_decisions.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string peer_output;
    std::array<char, 4096> chunk{};
    while (pipe != nullptr && std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) peer_output += chunk.data();
    if (pipe == nullptr || pclose(pipe) != 0) {
        std::fprintf(stderr, "peer run failed (npm ci in bench/adblock?)\n%s", peer_output.c_str());
        return 1;
    }
    const auto peer_json = nlohmann::json::parse(peer_output);
    Figures peer{peer_json["build_ms"], peer_json["median_ns"], peer_json["p99_ns"], peer_json["memory_bytes"]};

    std::printf("ad-block engines: %zu list files, %zu lines, %zu requests (%zu crawled URLs, twice)\n", files.size(),
                lines, requests.size(), pass_size);
    std::printf("%-22s %12s %12s %12s %12s\n", "engine", "build ms", "median ns", "p99 ns", "memory MB");
    auto row = [](const char* name, const Figures& f) {
        std::printf("%-22s %12.1f %12.0f %12.0f %12.1f\n", name, f.build_ms, f.median_ns, f.p99_ns, f.memory_bytes / 1e6);
    };
    row("pellora", ours);
    row("@ghostery/adblocker", peer);
    std::printf("ratios (peer / pellora): build %.1fx, median match %.1fx, p99 match %.1fx, memory %.2fx\n",
                peer.build_ms / ours.build_ms, peer.median_ns / ours.median_ns, peer.p99_ns / ours.p99_ns,
                peer.memory_bytes / ours.memory_bytes);

    // Differential: every request whose blocked/allowed decision differs.
    std::ifstream peer_in(peer_decisions);
    std::string line;
    std::size_t index = 0;
    std::array<std::size_t, 2> agree{};
    std::ofstream diff(out_dir / "differential.tsv");
    diff << "pass\tsource\turl\ttype\tpellora\tpellora_rule\tpeer\tpeer_rule\tpeer_exception\n";
    while (std::getline(peer_in, line) && index < requests.size()) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        fields.resize(3);
        const bool peer_blocked = fields[0] == "1";
        if (peer_blocked == decisions[index].first) {
            ++agree[index < pass_size ? 0 : 1];
        } else {
            diff << (index < pass_size ? "no source" : "page source") << '\t' << requests[index].source << '\t'
                 << requests[index].url << '\t' << requests[index].type << '\t' << decisions[index].first << '\t'
                 << decisions[index].second << '\t' << peer_blocked << '\t' << fields[1] << '\t' << fields[2] << '\n';
        }
        ++index;
    }
    for (std::size_t pass = 0; pass < 2; ++pass) {
        std::printf("differential, %s: %zu of %zu requests agree (%.3f%%)\n", pass == 0 ? "no source" : "page source",
                    agree[pass], pass_size, 100.0 * static_cast<double>(agree[pass]) / static_cast<double>(pass_size));
    }
    std::printf("disagreements in %s\n", (out_dir / "differential.tsv").c_str());
    return 0;
}
