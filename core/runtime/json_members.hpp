// Reading members of a request's free-form `input`: only an object has members, and a member
// of the wrong JSON type counts as absent.
#pragma once
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace ternivaldo::runtime {

// The member, or null when `value` is no object or lacks the key.
inline const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member when it is a JSON string, else the empty text.
inline std::string string_member(const nlohmann::json& value, std::string_view key) {
    const auto* member = find_member(value, key);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

// True for an array whose every element is a number (an empty array included): what an
// embedding must be to be handed on.
inline bool is_number_array(const nlohmann::json& value) {
    return value.is_array() && std::ranges::all_of(value, [](const nlohmann::json& e) { return e.is_number(); });
}

}  // namespace ternivaldo::runtime
