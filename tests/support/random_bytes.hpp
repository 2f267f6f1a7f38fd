// Bytes that look random and are the same on every run: large bodies whose every byte matters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ternivaldo::testing {

inline std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

}  // namespace ternivaldo::testing
