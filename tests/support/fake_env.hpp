// An environment given as a table, for code that takes an EnvLookup.
#pragma once
#include <map>
#include <string>

#include "core/common/env.hpp"

namespace ternivaldo::testing {

inline EnvLookup fake_env(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace ternivaldo::testing
