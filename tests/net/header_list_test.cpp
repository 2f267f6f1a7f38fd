#include "core/net/header_list.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ternivaldo::net {
namespace {

TEST(HeaderList, ElementsAreCutAtCommasAndTrimmedOfSpacesAndTabsOnly) {
    using Elements = std::vector<std::string_view>;
    struct Case {
        std::string_view value;
        Elements elements;
    };
    const Case kCases[] = {
        {"gzip, chunked", {"gzip", "chunked"}},
        {" \ta\t ", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
        {"", {""}},
        {"5 , 5", {"5", "5"}},
        {"\xc2\xa0x\xc2\xa0", {"\xc2\xa0x\xc2\xa0"}},  // a no-break space is no HTTP white space
        {"\"a,b\"", {"\"a", "b\""}},                   // quoted strings are the caller's to read
    };
    for (const auto& c : kCases) EXPECT_EQ(list_elements(c.value), c.elements) << c.value;
}

}  // namespace
}  // namespace ternivaldo::net
