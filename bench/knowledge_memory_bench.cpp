// Knowledge index memory, measured from the process's own resident set (so it runs against any
// build of the store): what loading an index of N items of 1024 dims costs at its peak against
// what it keeps, and what a store whose items are ingested again and again holds and peaks at
// against its live set. Goals: load peak within 10% of steady; held at most 1.5x live, peak at
// most 2x. Each measurement runs in a fresh process (this program started again), so that one
// does not inherit the other's heap. Run the release build by hand:
//   build/release/bench/bench_knowledge_memory [items] [reingest-items]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/common/blocking_pool.hpp"
#include "core/gateway/thread_counts.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/store.hpp"

namespace {

using namespace ternivaldo;

constexpr std::size_t kDims = 1024;
constexpr std::size_t kTextBytes = 600;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_knowledge_memory: %s\n", what.c_str());
        std::exit(1);
    }
}

// VmRSS, VmHWM or VmPeak of this process, MiB.
double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
    }
    return 0;
}

struct Items {
    std::mt19937_64 rng{42};
    knowledge::EvidenceIngestRequest make(const std::string& id) {
        knowledge::EvidenceIngestRequest r;
        r.id = id;
        r.source_id = "s";
        r.modality = "note";
        std::uniform_int_distribution<int> letter('a', 'z');
        while (r.content.size() < kTextBytes) r.content += static_cast<char>(pick(8) == 0 ? ' ' : letter(rng));
        std::normal_distribution<float> normal;
        r.vector.resize(kDims);
        for (auto& x : r.vector) x = normal(rng);
        return r;
    }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
};

knowledge::KnowledgeStoreHandle open_store(const std::filesystem::path& path, std::shared_ptr<common::BlockingPool> pool) {
    auto store = knowledge::open_knowledge_store(path, std::move(pool));
    check(store.has_value(), "open: " + (store ? std::string() : store.error()));
    // A measurement file needs no durability.
    check((*store)->connection.with([](sqlite::Connection& db) { return db.exec("PRAGMA synchronous = OFF"); })
              .has_value(),
          "pragma");
    return *store;
}

void ingest(knowledge::KnowledgeStore& store, const knowledge::EvidenceIngestRequest& r) {
    auto created = knowledge::ingest_evidence(store, r);
    check(created.has_value(), "ingest: " + (created ? std::string() : created.error()));
}

// The file of `items`, written through a store with no pool (no index is loaded meanwhile).
void build(const std::filesystem::path& path, std::size_t items) {
    auto store = open_store(path, nullptr);
    Items make;
    for (std::size_t i = 0; i < items; ++i) ingest(*store, make.make(std::to_string(i)));
}

void measure_load(const std::filesystem::path& path) {
    const double before = status_mib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto store = open_store(path, gateway::make_blocking_pool());
    check(knowledge::search_evidence(*store, {}).has_value(), "first search");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double steady = status_mib("VmRSS:") - before;
    const double peak = status_mib("VmHWM:") - before;
    std::printf("  load: steady %.0f MiB, peak %.0f MiB, peak/steady %.2fx, address space %.0f MiB, %.0f ms\n", steady,
                peak, peak / steady, status_mib("VmPeak:"), ms);
}

// `items` ingested, then 1.5 times as many ingests of ids taken at random among them.
void measure_reingest(const std::filesystem::path& path, std::size_t items) {
    const double before = status_mib("VmRSS:");
    auto store = open_store(path, gateway::make_blocking_pool());
    check(knowledge::search_evidence(*store, {}).has_value(), "first search");
    Items make;
    for (std::size_t i = 0; i < items; ++i) ingest(*store, make.make(std::to_string(i)));
    const double live = status_mib("VmRSS:") - before;
    const double live_peak = status_mib("VmHWM:") - before;
    double held = 0;
    for (std::size_t i = 0; i < items * 3 / 2; ++i) {
        ingest(*store, make.make(std::to_string(make.pick(items))));
        held = std::max(held, status_mib("VmRSS:") - before);
    }
    const double peak = status_mib("VmHWM:") - before;
    std::printf("  re-ingest 2.5x: live %.0f MiB (its own peak %.0f), held at most %.0f MiB (%.2fx live), "
                "peak %.0f MiB (%.2fx live)\n",
                live, live_peak, held, held / live, peak, peak / live);
}

int run_self(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const pid_t child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        std::vector<char*> argv;
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        argv.push_back(self.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--load") {
        measure_load(argv[2]);
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "--reingest") {
        measure_reingest(argv[2], std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    const std::size_t items = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    const std::size_t reingest = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
    char pattern[] = "/tmp/bench-knowledge-memory-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    const std::filesystem::path dir = pattern;
    std::printf("== %zu items, %zu dims, ~%zu bytes of text each\n", items, kDims, kTextBytes);
    build(dir / "load.sqlite", items);
    int rc = run_self({"--load", (dir / "load.sqlite").string()});
    std::printf("== %zu items ingested, then 1.5x as many again\n", reingest);
    if (rc == 0) rc = run_self({"--reingest", (dir / "reingest.sqlite").string(), std::to_string(reingest)});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
