/*
 * Checks that locale names become web language tags: encoding and modifier are dropped, the
 * underscore becomes a hyphen, C, POSIX and empty names vanish, and duplicates keep their first
 * place.
 */
#include "desktop/webview/gtk/languages.hpp"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

TEST(WebLanguages, FromLocaleNames) {
    const struct {
        Names names;
        Names languages;
    } cases[] = {
        {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh-CN", "zh"}},
        {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "de_DE@euro", "C"}, {"en-US", "en", "de-DE"}},
        {{"C.UTF-8", "C"}, {}},
        {{"POSIX", ""}, {}},
        {{"sr_RS@latin", "sr_RS", "sr"}, {"sr-RS", "sr"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ternivaldo::webview::gtk::web_languages(c.names), c.languages) << c.names[0];
}

}  // namespace
