// Lower-casing and trimming, the per-item work of a knowledge search, beside a plain ASCII loop
// over the same bytes: the ratios show what full Unicode handling costs on ASCII and mixed text.
#include "core/common/text.hpp"
#include <chrono>
#include <cstdio>

#include "bench/timing.hpp"
#include <functional>
#include <string>
#include <vector>

namespace {
using namespace ternivaldo::common;

using ternivaldo::bench::seconds_for;

std::vector<std::string> contents(int items, std::string_view extra) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i)
        out.push_back("  Evidence Item " + std::to_string(i) + " About The Quarterly Report " + std::string(extra) +
                      " With Several Words In Title Case  ");
    return out;
}

void compare(const char* label, const std::vector<std::string>& items) {
    std::size_t sink = 0;
    const double plain = seconds_for([&] {
        for (const auto& s : items) sink += ascii_lower(s).size();
    });
    const double lower = seconds_for([&] {
        for (const auto& s : items) sink += to_lower(s).size();
    });
    const double trimmed = seconds_for([&] {
        for (const auto& s : items) sink += trim(s).size();
    });
    std::printf("%s: %zu items, to_lower/ascii_lower %.2f (%.1f ms), trim %.1f ms%s\n", label, items.size(),
                lower / plain, lower * 1e3, trimmed * 1e3, sink == 0 ? "!" : "");
}

}  // namespace

int main() {
    compare("ascii", contents(100000, "And Its Figures"));
    compare("mixed", contents(100000, "\xC3\x89T\xC3\x89 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xC4\xB0stanbul"));
    return 0;
}
