// JSON writers. Output is compact; nlohmann::ordered_json keeps a record's declared key order,
// nlohmann::json writes keys in ascending byte order. Numbers follow one form everywhere:
// integers as integers, doubles in their shortest round-trip form with ".0" when integral
// ("120.0"), exponents without "+" ("1e21"), and non-finite values as null.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ternivaldo::common {

std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);
// Appends the text, for a writer that puts a value among text of its own.
void append_json_text(std::string& out, const nlohmann::json& value);

// One double as the writers write it ("null" when not finite).
std::string format_json_double(double value);

// A 32-bit float for a record that writes it in its own shortest form: 0.8f is written 0.8,
// not 0.800000011920929.
double f32_shortest(float value);
// A 32-bit float for a record that writes its exact 64-bit value: 1/3f is written
// 0.3333333432674408.
inline double f32_widened(float value) { return static_cast<double>(value); }

// An optional member of a record written in declared order: its value, or null.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace ternivaldo::common
