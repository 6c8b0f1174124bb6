// Our encapsulate + decapsulate of 1420-byte packets beside OpenSSL's raw ChaCha20-Poly1305 seal + open
// of the same size, in one run, with the ratio of their throughputs.
#include "tunnel/wireguard/session.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace wg = pellora::wireguard;

namespace {

constexpr std::size_t packet_size = 1420;

std::vector<std::uint8_t> ipv4_packet() {
    std::vector<std::uint8_t> p(packet_size, 0xab);
    p[0] = 0x45;
    p[2] = packet_size >> 8;
    p[3] = packet_size & 0xff;
    return p;
}

void raw_seal_open(benchmark::State& state) {
    unsigned char key[32] = {1}, nonce[12] = {}, tag[16];
    std::vector<unsigned char> plain(packet_size, 0xab), sealed(packet_size), opened(packet_size);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key, nonce);
    EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, key, nonce);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        int n = 0;
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(seal, sealed.data(), &n, plain.data(), packet_size);
        EVP_EncryptFinal_ex(seal, sealed.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(open, opened.data(), &n, sealed.data(), packet_size);
        EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(open, opened.data() + n, &n) != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}

struct Pair {
    wg::SystemClock clock;
    std::unique_ptr<wg::Session> a, b;
    std::vector<std::uint8_t> out_a = std::vector<std::uint8_t>(65536), out_b = std::vector<std::uint8_t>(65536);

    Pair() {
        const auto ka = wg::crypto::x25519_generate_private(), kb = wg::crypto::x25519_generate_private();
        wg::crypto::Key pa, pb;
        wg::crypto::x25519_public_key(ka, pa);
        wg::crypto::x25519_public_key(kb, pb);
        a = wg::Session::create({ka, pb, std::nullopt, std::nullopt, 0, nullptr}, clock).value();
        b = wg::Session::create({kb, pa, std::nullopt, std::nullopt, 0, nullptr}, clock).value();
        const auto initiation = copy(a->format_handshake_initiation(out_a));
        const auto response = copy(b->decapsulate(initiation, out_b));
        const auto keepalive = copy(a->decapsulate(response, out_a));
        b->decapsulate(keepalive, out_b);
    }
    static std::vector<std::uint8_t> copy(const wg::Outcome& o) {
        if (o.kind() != wg::Outcome::Kind::WriteToNetwork) std::abort();
        return {o.packet().begin(), o.packet().end()};
    }
};

void engine_encapsulate_decapsulate(benchmark::State& state) {
    Pair pair;
    const auto packet = ipv4_packet();
    for (auto _ : state) {
        const wg::Outcome sent = pair.a->encapsulate(packet, pair.out_a);
        const wg::Outcome got = pair.b->decapsulate(sent.packet(), pair.out_b);
        if (got.kind() != wg::Outcome::Kind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
        benchmark::DoNotOptimize(got.packet().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}

constexpr const char* raw_name = "raw EVP_chacha20_poly1305 seal+open 1420 B";
constexpr const char* ours_name = "wireguard encapsulate+decapsulate 1420 B";

// Repetitions interleaved at random (see main), so that a burst of load on a shared machine hits both sides alike.
BENCHMARK(raw_seal_open)->Name(raw_name)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(engine_encapsulate_decapsulate)->Name(ours_name)->Repetitions(7)->ReportAggregatesOnly(false);

// Keeps each benchmark's fastest repetition, the one least disturbed by other load, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name;
            const double time = run.GetAdjustedRealTime();
            if (!best.contains(name) || time < best[name]) best[name] = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto raw = reporter.best.find(raw_name);
    const auto ours = reporter.best.find(ours_name);
    if (raw != reporter.best.end() && ours != reporter.best.end())
        std::printf("throughput ratio wireguard/raw AEAD (best repetitions): %.3f (target >= 0.85)\n",
                    raw->second / ours->second);
    benchmark::Shutdown();
    return 0;
}
