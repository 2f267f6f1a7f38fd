#include "core/gateway/form_query.hpp"

#include "core/common/percent_decode.hpp"
#include "core/common/text.hpp"

namespace ternivaldo::gateway {

namespace {

std::string decode_component(std::string_view raw) {
    return common::lossy_utf8(common::percent_decode(raw, common::PlusSign::space));
}

}  // namespace

std::map<std::string, std::string, std::less<>> decode_form_query(std::string_view query) {
    std::map<std::string, std::string, std::less<>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Splitting comes before decoding, so an escaped '&' or '=' stays part of its name or
        // value.
        auto name = decode_component(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string() : decode_component(pair.substr(eq + 1));
        // The last duplicate wins: "a=1&b=x+y&&a=2" gives a="2" and b="x y".
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

std::string_view target_query(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    return target.substr(mark + 1);
}

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
    if (!authorization) return std::nullopt;
    if (!authorization->starts_with("Bearer ") && !authorization->starts_with("bearer ")) return std::nullopt;
    // Both accepted prefixes are seven characters long. Nothing after them gives an empty token,
    // not nullopt.
    return std::string(authorization->substr(7));
}

}  // namespace ternivaldo::gateway
