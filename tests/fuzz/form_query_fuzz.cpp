// The query decoder and the bearer reading on arbitrary bytes: never a fault, and every
// decoded name and value is valid UTF-8.
#include "core/common/text.hpp"
#include "core/gateway/form_query.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ternivaldo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto query = gateway::target_query(input);
    if (query.size() > input.size() || (!query.empty() && query.data() + query.size() != input.data() + input.size()))
        std::abort();
    for (const auto& decoded : {gateway::decode_form_query(input), gateway::decode_form_query(query)})
        for (const auto& [name, value] : decoded)
            if (!common::is_valid_utf8(name) || !common::is_valid_utf8(value)) std::abort();
    if (const auto token = gateway::bearer_token(input); token && token->size() + 7 != input.size()) std::abort();
    return 0;
}
