// What this process (and any child that inherits its streams) writes to its standard output
// and error while `body` runs, for tests of what a person would see on the terminal.
#pragma once
#include <functional>
#include <string>

namespace ternivaldo::testing {

struct OwnOutput {
    std::string out;
    std::string err;
};

OwnOutput own_output_of(const std::function<void()>& body);

}  // namespace ternivaldo::testing
