// The bundle member check on arbitrary tar listings: the names listing, a NUL, the long listing.
#include "core/updater/archive_listing.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view names = input.substr(0, split);
    const std::string_view details = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
    if (!ternivaldo::updater::archive_listing_is_safe(names, details)) return 0;
    // A listing let through names nothing that could land outside the staging folder.
    std::string_view rest = names;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto name = rest.substr(0, end);
        if (name.empty() || name.front() == '/' || name == ".." || name.starts_with("../") ||
            name.ends_with("/..") || name.find("/../") != std::string_view::npos)
            std::abort();
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}
