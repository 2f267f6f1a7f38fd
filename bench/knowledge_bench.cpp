// Knowledge store: ingest rate, and search latency at 10k and 100k items of 1024-dim vectors
// with ~600 bytes of text, beside baselines measured on the same data in the same run: a
// plain single-threaded float32 cosine scan, a multi-threaded SIMD sum over the same float32
// array on the same pool (the memory bandwidth bound of the vector part), and SQLite FTS5 (an
// indexed lexical search). Goals: vector <= 1.5x bandwidth, lexical <= FTS5, blended <= vector
// + lexical. Run the release build by hand:
//   build/release/bench/bench_knowledge [items...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/blocking_pool.hpp"
#include "core/common/io_loop.hpp"
#include "core/common/run_parts.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/thread_counts.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/knowledge/store.hpp"
#include "core/net/http_client.hpp"

namespace {

using namespace ternivaldo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDims = 1024;
constexpr std::size_t kTextBytes = 600;
// Measured queries are numbered 0 to 24. Number 25 is the warm-up query, so query arrays need
// kQueries + 1 entries.
constexpr int kQueries = 25;

// Item i owns texts[i] and the floats from i * kDims up to (i + 1) * kDims. The vectors lie in one
// contiguous array so that the baselines can scan them straight through.
struct Corpus {
    std::vector<std::string> words;
    std::vector<std::string> texts;
    std::vector<float> vectors;  // items * kDims
};

// Normally distributed components, scaled to length 1, give directions spread evenly over the
// sphere; uniform components would crowd towards the corners of a cube.
std::vector<float> random_unit_vector(std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDims);
    float norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (auto& x : v) x /= norm;
    return v;
}

Corpus make_corpus(std::size_t items) {
    // The fixed seed yields the same corpus on every run with the same library and item count, so
    // runs can be compared.
    std::mt19937_64 rng(42);
    Corpus c;
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "ba", "do", "fu"};
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        // Two to four syllables, then a number: i = 0 picks indexes 0 and 5 and gives "kasa0", i =
        // 1 picks 7, 0 and 5 and gives "vokasa1".
        for (int s = 0; s < 2 + i % 3; ++s) w += syllables[(i * 7 + s * 5 + i / 12) % 12];
        w.append(std::to_string(i % 97));
        c.words.push_back(std::move(w));
    }
    // Word frequencies fall off like natural text, so some query terms are common, most rare.
    std::uniform_real_distribution<double> unit;
    for (std::size_t i = 0; i < items; ++i) {
        std::string text;
        while (text.size() < kTextBytes) {
            // Cubing pushes the draw towards low indexes: 0.5 becomes 0.125, index 375 of 3000, so
            // half of all words come from the first 375. The min below guards against an index
            // rounded up to the size.
            const auto index = static_cast<std::size_t>(std::pow(unit(rng), 3.0) * c.words.size());
            if (!text.empty()) text += ' ';
            text += c.words[std::min(index, c.words.size() - 1)];
        }
        c.texts.push_back(std::move(text));
        auto v = random_unit_vector(rng);
        c.vectors.insert(c.vectors.end(), v.begin(), v.end());
    }
    return c;
}

// Ends the program on the first failure, so code after a check may use the checked value directly.
// The message is built even when ok is true, so callers must not read an error from a result that
// holds a value.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_knowledge: %s\n", what.c_str());
        std::exit(1);
    }
}

// Loads the corpus in one transaction, through the same statements that ingest runs.
void bulk_load(knowledge::KnowledgeStore& store, const Corpus& c) {
    auto rc = store.connection.with([&](sqlite::Connection& db) {
        // With a transaction for each item, the commits would take up most of the load time.
        check(db.exec("BEGIN").has_value(), "begin");
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            const std::string id = std::to_string(i);
            auto item = db.prepare(
                "INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, "
                "model_version, simulated, created_at) VALUES (?1, 's', 'note', ?2, 'm', 'v', 0, 1)");
            check(item && item->bind_text(1, id) && item->bind_text(2, c.texts[i]) && item->step(), "item");
            auto vec = db.prepare("INSERT OR REPLACE INTO evidence_vectors VALUES (?1, ?2, ?3)");
            // Item 2, for example, takes floats 2048 to 3071, stored as a blob of 4096 raw bytes
            // in the machine's own byte order.
            const auto blob = std::as_bytes(std::span(c.vectors).subspan(i * kDims, kDims));
            check(vec && vec->bind_text(1, id) && vec->bind_int64(2, kDims) && vec->bind_blob(3, blob) &&
                      vec->step(),
                  "vector");
        }
        check(db.exec("COMMIT").has_value(), "commit");
    });
    // This covers only the outer result of `with`; the statements inside have already been checked
    // one by one.
    check(rc.has_value(), "lock");
}

struct Latency {
    double p50_ms = 0, p95_ms = 0;
};

// Each query runs through every candidate in turn, so that a change in the machine's load
// during the run weighs on all of them alike and the ratios stay side by side.
std::vector<Latency> measure(const std::vector<std::function<void(int)>>& runs) {
    // Query kQueries lies outside the measured range, so no measured query has been run beforehand
    // by its own candidate. Each callable must therefore accept 0 to kQueries inclusive.
    for (const auto& run : runs) run(kQueries);  // warm the page cache with one extra query
    std::vector<std::vector<double>> ms(runs.size());
    for (int q = 0; q < kQueries; ++q) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const auto start = Clock::now();
            runs[r](q);
            ms[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::vector<Latency> out;
    for (auto& m : ms) {
        std::sort(m.begin(), m.end());
        // With 25 samples the median is m[12], and 25 * 95 / 100 = 23 makes p95 the second slowest
        // sample.
        out.push_back({m[m.size() / 2], m[std::min(m.size() - 1, m.size() * 95 / 100)]});
    }
    return out;
}

// Baseline: cosine over a contiguous float array, top 50 by partial sort.
std::size_t plain_scan(const Corpus& c, const std::vector<float>& query) {
    const std::size_t items = c.texts.size();
    std::vector<std::pair<float, std::size_t>> scores(items);
    for (std::size_t i = 0; i < items; ++i) {
        const float* v = c.vectors.data() + i * kDims;
        // Both norms are summed again for each item, although the vectors have unit length: this
        // is the general cosine, with nothing computed ahead.
        float dot = 0, vv = 0, qq = 0;
        for (std::size_t d = 0; d < kDims; ++d) {
            dot += query[d] * v[d];
            vv += v[d] * v[d];
            qq += query[d] * query[d];
        }
        scores[i] = {dot / (std::sqrt(vv) * std::sqrt(qq)), i};
    }
    const auto k = std::min<std::size_t>(50, items);
    // Only the best k places are put in order, the rest stay unsorted. With fewer than 50 items k
    // is the item count, which keeps the middle iterator in range.
    std::partial_sort(scores.begin(), scores.begin() + static_cast<long>(k), scores.end(),
                      [](auto& a, auto& b) { return a.first > b.first; });
    return scores[0].second;
}

#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
// GCC compiles one version of the function for each listed target and the loader picks the one
// that fits the CPU. Elsewhere the macro is empty and the build's own target flags decide.
#define BENCH_LANE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BENCH_LANE_CLONES
#endif

using Lanes = float __attribute__((vector_size(64)));

// Four independent accumulators, so the sum is bound by memory, not by add latency.
BENCH_LANE_CLONES
float simd_sum(const float* data, std::size_t count) {
    // Four accumulators of 16 floats each take in 64 floats, or 256 bytes, per step.
    Lanes acc[4] = {};
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        for (int a = 0; a < 4; ++a) {
            Lanes v;
            // The corpus array is only guaranteed the alignment of its allocator, not the 64 bytes
            // of a Lanes value; memcpy allows any address and compiles to a plain unaligned load.
            std::memcpy(&v, data + i + static_cast<std::size_t>(a) * 16, sizeof v);
            acc[a] += v;
        }
    }
    float total = 0;
    // Takes the tail that fills no whole step: of 100 floats, 64 go through the lanes and 36 are
    // added here.
    for (; i < count; ++i) total += data[i];
    for (auto& a : acc)
        for (int l = 0; l < 16; ++l) total += a[l];
    return total;
}

// Baseline: every float of the corpus read once, split over the pool like the store's scan.
float bandwidth_sum(common::BlockingPool& pool, const Corpus& c) {
    // A part is 262,144 floats, 1 MiB or 256 vectors. 10,000 items make 10,240,000 floats, which
    // round up to 40 parts, the last one holding only 16,384.
    constexpr std::size_t kPart = 1 << 18;
    const std::size_t parts = (c.vectors.size() + kPart - 1) / kPart;
    // Each part writes its own slot, so the threads need no lock, and the slots are added up once
    // run_parts has returned.
    std::vector<float> sums(parts);
    common::run_parts(&pool, parts, [&](std::size_t part) {
        const std::size_t first = part * kPart;
        sums[part] = simd_sum(c.vectors.data() + first, std::min(kPart, c.vectors.size() - first));
    });
    float total = 0;
    for (float s : sums) total += s;
    return total;
}

// Copies the rows that evidence_items holds at this moment, so it must run after bulk_load. The
// shared rowid ties each FTS row to its item.
void build_fts(knowledge::KnowledgeStore& store) {
    auto rc = store.connection.with([](sqlite::Connection& db) {
        return db.exec(
            "CREATE VIRTUAL TABLE bench_fts USING fts5(content);"
            "INSERT INTO bench_fts(rowid, content) SELECT rowid, content FROM evidence_items;");
    });
    // There are two layers of result: the outer one from `with`, the inner one from exec. The
    // inner error is read only if the outer result holds a value and the inner one does not.
    check(rc.has_value() && rc->has_value(), "fts5: " + (rc && !*rc ? rc->error() : std::string()));
}

std::size_t fts_search(knowledge::KnowledgeStore& store, const std::string& terms) {
    auto rc = store.connection.with([&](sqlite::Connection& db) {
        auto stmt = db.prepare(
            "SELECT rowid FROM bench_fts WHERE bench_fts MATCH ?1 ORDER BY rank LIMIT 50");
        check(stmt && stmt->bind_text(1, terms), "fts prepare");
        // SQLite produces rows as the statement is stepped, so the loop has to walk through all of
        // them for the search to be fully timed.
        std::size_t rows = 0;
        while (stmt->step().value() == sqlite::Step::row) ++rows;
        return rows;
    });
    return rc.value();
}

// Ingests n items one by one into a database of its own, with the clock starting after the store
// is open. Building each request, including its copy of the vector, falls inside the timed loop.
// Items wrap round the corpus while the ids keep counting, so no ingest replaces an earlier one.
double ingest_rate_store(const std::filesystem::path& dir, const Corpus& c, std::size_t n,
                         const std::shared_ptr<common::BlockingPool>& pool) {
    auto store = knowledge::open_knowledge_store(dir / "ingest.sqlite", pool);
    check(store.has_value(), "open ingest store");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        const auto* v = c.vectors.data() + (i % c.texts.size()) * kDims;
        const knowledge::EvidenceIngestRequest r{std::to_string(i), std::string("s"), std::string("note"),
                                                 c.texts[i % c.texts.size()], {v, v + kDims}};
        check(knowledge::ingest_evidence(**store, r).has_value(), "ingest");
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same ingests as POST /v1/knowledge/ingest through a gateway on 127.0.0.1, one at a time.
double ingest_rate_route(const std::filesystem::path& dir, const Corpus& c, std::size_t n) {
    // The guard keeps the four threads running while the context has nothing to do, before the
    // gateway starts and between requests.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { ternivaldo::common::run_io_context(io, "bench-core"); });
    auto config = gateway::CoreConfig::defaults();
    // A separate file from the store measurement, so that the same ids are new rows here too.
    config.knowledge_db = dir / "route.sqlite";
    config.web_upstream.reset();
    auto handle = gateway::start_gateway(config, io);
    check(handle.has_value(), "start gateway: " + (handle ? std::string() : handle.error()));
    const std::string url = handle->gateway_url() + "/v1/knowledge/ingest";

    // Bodies are serialised before the clock starts: the rate covers sending, the gateway's work
    // and reading the answer, but not building the JSON.
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < n; ++i) {
        const auto* v = c.vectors.data() + (i % c.texts.size()) * kDims;
        bodies.push_back(nlohmann::json{{"id", std::to_string(i)},
                                        {"sourceId", "s"},
                                        {"modality", "note"},
                                        {"content", c.texts[i % c.texts.size()]},
                                        {"vector", std::vector<float>(v, v + kDims)}}
                             .dump());
    }
    net::HttpClient client;
    const auto start = Clock::now();
    // The coroutine uses bodies, client and url by reference. That holds because done.get() below
    // blocks this thread until the coroutine has ended, while the io threads drive it.
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<bool> {
            for (auto& body : bodies) {
                net::Request request;
                request.method = "POST";
                request.url = url;
                // Moves the body out, so every entry of bodies can be sent only once.
                request.json(std::move(body));
                auto response = co_await client.send(std::move(request));
                if (!response || response->status() != 200) co_return false;
                // The answer is read to its end before the next send, so there is never more than
                // one ingest under way.
                if (!(co_await response->read_all(1 << 20))) co_return false;
            }
            co_return true;
        },
        boost::asio::use_future);
    check(done.get(), "route ingest");
    const double rate = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
    // The gateway is shut down while the io threads still run, since its work needs them. Only
    // then is the context stopped, and the threads are joined before io, which they hold by
    // reference, is destroyed.
    handle->shutdown(std::chrono::seconds(3));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return rate;
}

// Nice-0 threads that spin until dropped: a machine busy on every core, as it is while a local
// model generates.
class BusyLoops {
public:
    // The threads capture `this`, so the object must stay where it is until its destructor has
    // joined them.
    explicit BusyLoops(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    // The flag has to be set before the joins, which would otherwise never return. Destroying a
    // std::thread that is still joinable would end the program.
    ~BusyLoops() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    // Relaxed loads are enough, as the flag publishes no other data; the spinning threads only
    // need to see it change at some point.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void print_row(const char* what, Latency ours, Latency base, const char* base_name) {
    // Keeps the division below finite when a baseline is too fast for the clock. In the printed
    // ratio, a value above 1 means ours is slower.
    if (base.p50_ms <= 0) base.p50_ms = 1e-9;
    std::printf("  %-9s ours p50 %8.2f ms  p95 %8.2f ms | %-10s p50 %8.2f ms  p95 %8.2f ms | ratio p50 %6.2fx\n",
                what, ours.p50_ms, ours.p95_ms, base_name, base.p50_ms, base.p95_ms,
                ours.p50_ms / base.p50_ms);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    // The default sizes apply only if no argument was given; any argument replaces the whole list.
    if (sizes.empty()) sizes = {10'000, 100'000};

    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and the
    // path is taken from it only after the call.
    char pattern[] = "/tmp/bench-knowledge-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    const std::filesystem::path dir = pattern;
    // BENCH_POOL_THREADS sets the pool's size (default: the gateway's).
    const char* threads = std::getenv("BENCH_POOL_THREADS");
    auto counts = gateway::thread_counts();
    // Overrides just this one count; the others stay as the gateway computes them.
    if (threads) counts.waited_for = static_cast<unsigned>(std::strtoul(threads, nullptr, 10));
    auto pool = gateway::make_blocking_pool(counts);
    std::printf("pool: %u threads\n", pool->size());
    // BENCH_BUSY_LOOPS=n measures the vector search once more beside n busy loops;
    // BENCH_SKIP_INGEST=1 leaves out the ingest rates.
    const char* busy_setting = std::getenv("BENCH_BUSY_LOOPS");
    const unsigned busy = busy_setting ? static_cast<unsigned>(std::strtoul(busy_setting, nullptr, 10)) : 0;
    const bool skip_ingest = std::getenv("BENCH_SKIP_INGEST") != nullptr;

    for (std::size_t items : sizes) {
        std::printf("== %zu items, %zu dims, ~%zu bytes of text each\n", items, kDims, kTextBytes);
        const Corpus corpus = make_corpus(items);
        // Ingest is measured only for the first size in the list and with at most 2000 items, so
        // larger sizes add no ingest time.
        if (items == sizes.front() && !skip_ingest) {
            const auto n = std::min<std::size_t>(items, 2000);
            const double store_rate = ingest_rate_store(dir, corpus, n, pool);
            const double route_rate = ingest_rate_route(dir, corpus, n);
            std::printf("  ingest (one transaction each, WAL): store %.0f items/s, route %.0f items/s, "
                        "route/store %.2fx\n",
                        store_rate, route_rate, route_rate / store_rate);
        }
        const auto path = dir / ("search-" + std::to_string(items) + ".sqlite");
        {
            // The rows and the FTS table are written through a handle confined to this block,
            // opened without a pool. The store measured below is opened afterwards and so finds
            // the complete data when it loads its index.
            auto loader = knowledge::open_knowledge_store(path);
            check(loader.has_value(), "open load store");
            bulk_load(**loader, corpus);
            build_fts(**loader);
        }
        // Opened as the gateway does: the index loads on the pool, the first search waits.
        const auto open_start = Clock::now();
        auto store = knowledge::open_knowledge_store(path, pool);
        check(store.has_value(), "open search store");
        check(knowledge::search_evidence(**store, {}).has_value(), "first search");
        std::printf("  open to first answer (index load): %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - open_start).count());

        // Seeded anew for each size, so every size is searched with the same query vectors.
        std::mt19937_64 rng(7);
        std::vector<std::vector<float>> qvecs;
        std::vector<std::string> qtexts;
        // The <= is intended: it makes 26 queries, the last being the one that measure uses for
        // warming up.
        for (int q = 0; q <= kQueries; ++q) {
            qvecs.push_back(random_unit_vector(rng));
            // Pairs a word from the 400 most frequent with one from the first 2000. Query 0 takes
            // words 0 and 11, query 11 takes word 407 % 400 = 7 and word 594.
            std::string text = corpus.words[static_cast<std::size_t>(q * 37) % 400];
            text.append(" ").append(corpus.words[static_cast<std::size_t>(q * 53 + 11) % 2000]);
            qtexts.push_back(std::move(text));
        }
        // The flags select which halves of the search run. The request is built inside the timed
        // call, and its top_k of 50 matches the limits of the plain scan and the FTS5 query.
        auto search = [&](int q, bool text, bool vector, bool rerank) {
            knowledge::EvidenceSearchRequest r;
            if (text) r.query_text = qtexts[static_cast<std::size_t>(q)];
            if (vector) r.query_vector = qvecs[static_cast<std::size_t>(q)];
            r.rerank = rerank;
            r.top_k = 50;
            check(knowledge::search_evidence(**store, r).has_value(), "search");
        };
        // Writing to a volatile is an effect the compiler must keep, so it cannot drop the
        // bandwidth sum as unused.
        volatile float sink = 0;
        // The results come back in the order of this list, and the names bound below match it by
        // position: adding or moving an entry means changing both.
        const auto latencies = measure({
            [&](int q) { search(q, false, true, false); },
            [&](int q) { search(q, true, false, true); },
            [&](int q) { search(q, true, true, true); },
            [&](int q) { plain_scan(corpus, qvecs[static_cast<std::size_t>(q)]); },
            [&](int) { sink = sink + bandwidth_sum(*pool, corpus); },
            [&](int q) {
                // The same two terms, either one matching, ranked by bm25.
                const std::string& t = qtexts[static_cast<std::size_t>(q)];
                // Quoting makes FTS5 read each term as a string and not as query syntax. Query 0,
                // "kasa0 sadonezi11", becomes "kasa0" OR "sadonezi11".
                std::string match = "\"";
                match.append(t, 0, t.find(' ')).append("\" OR \"").append(t, t.find(' ') + 1).append("\"");
                fts_search(**store, match);
            },
        });
        // The names refer to the elements of `latencies` and are not copies, so that vector must
        // outlive them.
        const auto [vector_only, lexical_only, blended, scan, bandwidth, fts] =
            std::tie(latencies[0], latencies[1], latencies[2], latencies[3], latencies[4], latencies[5]);
        // The yardstick for a blended search is the cost of running both halves one after the
        // other. The p95 here is a sum of two percentiles, not the percentile of the summed times.
        const Latency both{vector_only.p50_ms + lexical_only.p50_ms, vector_only.p95_ms + lexical_only.p95_ms};
        print_row("vector", vector_only, scan, "f32 scan");
        print_row("vector", vector_only, bandwidth, "bandwidth");
        print_row("lexical", lexical_only, fts, "FTS5");
        print_row("blended", blended, both, "vec+lex");
        if (busy > 0) {
            // Both under the same load, query by query, so they share whatever the load does.
            const BusyLoops loops(busy);
            const auto loaded = measure({
                [&](int q) { search(q, false, true, false); },
                [&](int q) { search(q, true, true, true); },
                [&](int q) { plain_scan(corpus, qvecs[static_cast<std::size_t>(q)]); },
            });
            // The rows follow the order of the list above: 0 is vector, 1 blended and 2 the scan,
            // which was measured again under load and not taken from the idle run.
            std::printf("  with %u nice-0 busy loops (goal: ratio <= 1x):\n", busy);
            print_row("vector", loaded[0], loaded[2], "f32 scan");
            print_row("blended", loaded[1], loaded[2], "f32 scan");
        }
    }
    std::error_code ignored;
    // With the error_code overload, a failed cleanup neither throws nor changes the exit status.
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
