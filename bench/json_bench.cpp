// Our strict reader and writer beside nlohmann's own parser and dump, on one generated document
// of about 2 MB: the ratios say what the strictness (duplicates, depth, positions) costs.
#include "bench/timing.hpp"
#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {
using namespace ternivaldo::common;

// Target of the field-table read. Its members follow the keys that make_document writes, so a key
// added there needs a member here and an entry in kItem.
struct Item {
    std::string id;
    std::string content;
    double score = 0;
    std::uint64_t created_at = 0;
    bool simulated = false;
    std::vector<float> vector;
    nlohmann::json meta;
};
// Ties JSON keys to members, whose names may differ: "createdAt" fills created_at.
const RecordSpec<Item> kItem{
    field("id", &Item::id),
    field("content", &Item::content),
    field("score", &Item::score),
    field("createdAt", &Item::created_at),
    field("simulated", &Item::simulated),
    field("vector", &Item::vector),
    field("meta", &Item::meta).raw(),
};

std::string make_document(int items) {
    std::string doc = "[";
    for (int i = 0; i < items; ++i) {
        if (i) doc += ",";
        doc += R"({"id":"item-)" + std::to_string(i) + R"(","content":"Some evidence text \u00e9 with \"quotes\" and words )" +
               std::to_string(i * 7) + R"(","score":)" + std::to_string(i * 0.25) + R"(,"createdAt":)" +
               std::to_string(1700000000 + i) + R"(,"simulated":false,"vector":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8],)"
               R"("meta":{"source":"bench","tags":["a","b"],"n":null}})";
    }
    return doc + "]";
}

using ternivaldo::bench::seconds_for;

}  // namespace

int main() {
    const std::string doc = make_document(8000);
    const int rounds = 20;
    // Takes in a size from each result, so the compiler cannot drop the measured work; main also
    // returns 1 if it stays zero.
    std::size_t sink = 0;
    const double theirs = seconds_for([&] { sink += nlohmann::json::parse(doc).size(); }, rounds);
    const double ours = seconds_for([&] { sink += parse_json(doc)->size(); }, rounds);
    const double records = seconds_for([&] { sink += read_json<std::vector<Item>>(doc, kItem)->size(); }, rounds);
    // Parsed outside the timed calls, so the two write figures hold serialisation alone.
    const nlohmann::json value = nlohmann::json::parse(doc);
    const double dump = seconds_for([&] { sink += value.dump().size(); }, rounds);
    const double write = seconds_for([&] { sink += to_json_text(value).size(); }, rounds);
    // Megabytes over all rounds, so the rates hold when seconds_for gives the total time of those
    // rounds.
    const double mb = static_cast<double>(doc.size()) * rounds / 1e6;
    std::printf("document %zu bytes, %d rounds\n", doc.size(), rounds);
    // The ratio compares times, not rates: 200 MB/s against our 100 MB/s prints 2.00, so above 1
    // means ours is slower.
    std::printf("parse   nlohmann %.0f MB/s, ours %.0f MB/s: ratio ours/nlohmann %.2f\n", mb / theirs, mb / ours,
                ours / theirs);
    std::printf("records read by field table %.0f MB/s: ratio to nlohmann parse %.2f\n", mb / records,
                records / theirs);
    std::printf("write   nlohmann dump %.0f MB/s, ours %.0f MB/s: ratio ours/nlohmann %.2f\n", mb / dump, mb / write,
                write / dump);
    return sink == 0;
}
