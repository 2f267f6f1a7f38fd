// What an upstream sends, read by the relay's answer reader wherever the bytes are cut. Each
// input is a step byte (the size of the pieces the bytes arrive in, 0 for all at once), a byte
// whose lowest bit says the request was a HEAD, and the bytes. The reading in pieces must come
// to what the reading of the whole comes to (status, fields, body, end or error, keeping the
// connection), and no step may use more than it was given.
#include "tests/support/answer_steps.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "answer reader: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = data[0];
    const bool head_request = (data[1] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto whole = ternivaldo::testing::read_in_steps(bytes, 0, head_request);
    check(whole.broken.empty(), whole.broken.c_str());
    check(whole.body.size() <= bytes.size(), "a body larger than the bytes");
    if (step != 0) check(ternivaldo::testing::read_in_steps(bytes, step, head_request) == whole, "pieces read otherwise than the whole");
    return 0;
}
