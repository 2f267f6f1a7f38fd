/*
 * Checks how environment variables become gateway settings. Each case hands a small map of
 * variables to a fake environment, builds a CoreConfig from it and compares the resulting fields.
 * The cases fix the defaults, which port texts count, which settings are trimmed or lose trailing
 * slashes, and what a blank value means for each. OLLAMA_HOST is read in two ways, as a config
 * field and through a free function, and the two differ on blanks.
 */
#include "core/gateway/config.hpp"

#include "core/common/constants.hpp"

#include "tests/support/fake_env.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

CoreConfig from(std::map<std::string, std::string, std::less<>> env) { return CoreConfig::from_env(testing::fake_env(std::move(env))); }

TEST(CoreConfig, DefaultsWithEmptyEnvironment) {
    const CoreConfig c = from({});
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.api_upstream, "http://127.0.0.1:3200");
    EXPECT_EQ(c.web_upstream, "http://127.0.0.1:3100");
    EXPECT_FALSE(c.static_web_dir);
    EXPECT_EQ(c.update_manifest_url, kDefaultUpdateManifestUrl);
    EXPECT_TRUE(c.update_manifest_url.starts_with("https://"));
    EXPECT_TRUE(c.update_manifest_url.ends_with("/ternivaldo/latest.json"));
    EXPECT_FALSE(c.ollama_host);
    EXPECT_FALSE(c.cloud_base_url);
    EXPECT_FALSE(c.cloud_api_key);
    EXPECT_FALSE(c.private_ai_base_url);
    EXPECT_FALSE(c.update_download_dir);
    EXPECT_FALSE(c.web_hotfix_dir);
    EXPECT_FALSE(c.knowledge_db);
    EXPECT_EQ(c.version, "0.3.17");
}

TEST(CoreConfig, PortParse) {
    // One leading plus and leading zeros are accepted, but blanks are not trimmed. Text that does
    // not parse gives 0, the same as the default, so a typo never picks some other port. 65535 is
    // the last value that fits 16 bits; 65536 falls back to 0 rather than wrapping.
    const std::pair<std::string, int> kCases[] = {
        {"+8080", 8080}, {"008080", 8080}, {"65535", 65535}, {"0", 0},      {" 8080", 0}, {"8080 ", 0},
        {"65536", 0},    {"-1", 0},        {"+", 0},         {"++80", 0},   {"", 0},      {"80a", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [text, port] : kCases) EXPECT_EQ(from({{"TERNIVALDO_CORE_PORT", text}}).port, port) << text;
}

TEST(CoreConfig, TextTreatmentPerVariable) {
    // Untrimmed settings keep their blanks; trimmed ones lose them; base URLs lose slashes.
    const CoreConfig c = from({
        {"TERNIVALDO_CORE_HOST", " 0.0.0.0"},
        {"TERNIVALDO_API_UPSTREAM", "http://127.0.0.1:4000///"},
        {"TERNIVALDO_WEB_UPSTREAM", "http://127.0.0.1:5000/ "},
        {"TERNIVALDO_STATIC_WEB_DIR", " /srv/web/ "},
        {"TERNIVALDO_UPDATE_MANIFEST_URL", "https://host/latest.json/"},
        {"TERNIVALDO_CLOUD_BASE_URL", "http://127.0.0.1:8000/v1/ "},
        {"TERNIVALDO_CLOUD_API_KEY", "\u3000key\t"},
        {"TERNIVALDO_PRIVATE_AI_BASE_URL", "///"},
        {"TERNIVALDO_UPDATE_DOWNLOAD_DIR", " /tmp/dl/ "},
        {"TERNIVALDO_WEB_HOTFIX_DIR", "\n/tmp/hot"},
        {"TERNIVALDO_KNOWLEDGE_DB", " :memory: "},
    });
    EXPECT_EQ(c.host, " 0.0.0.0");
    EXPECT_EQ(c.api_upstream, "http://127.0.0.1:4000");
    // The trailing blank is kept, so the text does not end in a slash and nothing is stripped.
    EXPECT_EQ(c.web_upstream, "http://127.0.0.1:5000/ ");
    EXPECT_EQ(c.static_web_dir, std::filesystem::path(" /srv/web/ "));
    EXPECT_EQ(c.update_manifest_url, "https://host/latest.json/");
    // Blanks go before slashes: "/v1/ " becomes "/v1/" and then "/v1". In the other order the
    // blank would shield the slash.
    EXPECT_EQ(c.cloud_base_url, "http://127.0.0.1:8000/v1");
    // U+3000 is a blank outside ASCII, so trimming by ASCII whitespace alone would fail here.
    EXPECT_EQ(c.cloud_api_key, "key");
    // Stripping "///" leaves nothing, and an empty base URL counts as not set.
    EXPECT_FALSE(c.private_ai_base_url);
    EXPECT_EQ(c.update_download_dir, std::filesystem::path("/tmp/dl/"));
    EXPECT_EQ(c.web_hotfix_dir, std::filesystem::path("/tmp/hot"));
    EXPECT_EQ(c.knowledge_db, std::filesystem::path(":memory:"));
}

TEST(CoreConfig, BlankAndInvalidValues) {
    // Set but blank differs from absent here: absent gives the default on port 3100, blank leaves
    // no web upstream at all.
    EXPECT_FALSE(from({{"TERNIVALDO_WEB_UPSTREAM", ""}}).web_upstream);
    EXPECT_FALSE(from({{"TERNIVALDO_WEB_UPSTREAM", " \t"}}).web_upstream);
    // "/" is not blank, so the default is not taken, and stripping then leaves an empty string.
    // The all-blank value below does take the default.
    EXPECT_EQ(from({{"TERNIVALDO_API_UPSTREAM", "/"}}).api_upstream, "");
    EXPECT_EQ(from({{"TERNIVALDO_API_UPSTREAM", "  "}}).api_upstream, "http://127.0.0.1:3200");
    EXPECT_EQ(from({{"TERNIVALDO_CORE_HOST", "  "}}).host, "127.0.0.1");
    EXPECT_FALSE(from({{"TERNIVALDO_CLOUD_BASE_URL", "   "}}).cloud_base_url);
    EXPECT_FALSE(from({{"TERNIVALDO_STATIC_WEB_DIR", " "}}).static_web_dir);
    // A value that is not UTF-8 is skipped, so the default stays.
    EXPECT_EQ(from({{"TERNIVALDO_WEB_UPSTREAM", "http://\xff"}}).web_upstream, "http://127.0.0.1:3100");
}

TEST(CoreConfig, OllamaHost) {
    const std::pair<std::string, std::string> kCases[] = {
        {"127.0.0.1:11434", "http://127.0.0.1:11434"},
        {"https://127.0.0.1:11434/", "https://127.0.0.1:11434"},
        {"  127.0.0.1:11434  ", "http://127.0.0.1:11434"},
        {"HTTP://box:1", "http://HTTP://box:1"},
        {"http://box:1//", "http://box:1"},
    };
    for (const auto& [value, expected] : kCases)
        EXPECT_EQ(from({{"OLLAMA_HOST", value}}).ollama_host, expected) << value;
    // A blank leaves the field unset, while ollama_base_url below turns the same blank into the
    // default address.
    EXPECT_FALSE(from({{"OLLAMA_HOST", " "}}).ollama_host);
}

TEST(CoreConfig, OllamaBaseUrlReadsAtEachCall) {
    EXPECT_EQ(ollama_base_url(testing::fake_env({})), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_base_url(testing::fake_env({{"OLLAMA_HOST", "  "}})), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_base_url(testing::fake_env({{"OLLAMA_HOST", "127.0.0.1:11434"}})), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_base_url(testing::fake_env({{"OLLAMA_HOST", "https://gpu:1/"}})), "https://gpu:1");
    // Here the untrimmed value is used once it is known not to be blank.
    EXPECT_EQ(ollama_base_url(testing::fake_env({{"OLLAMA_HOST", " box:1"}})), "http:// box:1");
}

}  // namespace
}  // namespace ternivaldo::gateway
