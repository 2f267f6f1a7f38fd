/*
 * Checks how raw memory text becomes a rounded GiB count, how that count picks a tier and a
 * recommended chat model, and how the chip name is chosen. Most cases are fixed tables at the
 * edges of each range. The last test runs the real detection and compares it with /proc/meminfo,
 * so it needs a host that offers that file. Environment variables come from a fake, which keeps
 * the host's own values out of the results.
 */
#include "core/runtime/hardware.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/common/json_writer.hpp"
#include "tests/support/fake_env.hpp"

namespace ternivaldo::runtime {
namespace {

using testing::fake_env;
// The unsigned 64-bit type carries into products such as 63 * kGiB, which would overflow an int.
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(Hardware, MemoryOutputToGibAndTier) {
    struct Case {
        std::string output;
        // Empty means that the text could not be read as a number, which differs from a valid
        // reading of 0.
        std::optional<std::uint64_t> gib;
        std::string_view tier;
    };
    // Tiers follow the rounded count: 15.5 GiB becomes 16 and standard, one byte less becomes 15
    // and lite, and 32 GiB minus one byte is already pro. The largest 64-bit value rounds up to
    // 2^34 GiB, while one more no longer fits and is unreadable. A single plus sign and
    // surrounding white space, Unicode included, are accepted; a minus sign, units and exponents
    // are not.
    const Case cases[] = {
        {std::to_string(16 * kGiB) + "\r\n", 16, kTierStandard},
        {std::to_string(8 * kGiB), 8, kTierLite},
        {std::to_string(15 * kGiB + kGiB / 2), 16, kTierStandard},  // halves round up
        {std::to_string(15 * kGiB + kGiB / 2 - 1), 15, kTierLite},
        {std::to_string(32 * kGiB - 1), 32, kTierPro},
        {std::to_string(63 * kGiB + kGiB / 2), 64, kTierStudio},
        {"+" + std::to_string(32 * kGiB), 32, kTierPro},
        {"\u3000 " + std::to_string(32 * kGiB) + "\u00a0", 32, kTierPro},
        {"0", 0, kTierLite},
        {"18446744073709551615", 17179869184, kTierStudio},
        {"18446744073709551616", std::nullopt, kTierStandard},
        {"", std::nullopt, kTierStandard},
        {"+", std::nullopt, kTierStandard},
        {"-17179869184", std::nullopt, kTierStandard},
        {"++17179869184", std::nullopt, kTierStandard},
        {"17179869184 bytes", std::nullopt, kTierStandard},
        {"1.7e10", std::nullopt, kTierStandard},
        {"\xff" "17179869184", std::nullopt, kTierStandard},
    };
    for (const auto& c : cases) {
        const auto gib = parse_installed_memory_gib(c.output);
        EXPECT_EQ(gib, c.gib) << c.output;
        // Unreadable text falls back to kFallbackRamGb, which the rows without a count expect to
        // land in the standard tier.
        EXPECT_EQ(hardware_tier_for(gib.value_or(kFallbackRamGb)), c.tier) << c.output;
    }
}

// The identifier is returned as it stands, with its spaces and even when empty. A value that isn't
// valid UTF-8 gives way to the second argument, and with neither available a fixed name is used.
TEST(Hardware, ChipPrefersProcessorIdentifierUnchanged) {
    EXPECT_EQ(probe_chip(fake_env({{"PROCESSOR_IDENTIFIER", " Intel64 Family 6 "}}), "Ryzen"),
              " Intel64 Family 6 ");
    EXPECT_EQ(probe_chip(fake_env({{"PROCESSOR_IDENTIFIER", ""}}), "Ryzen"), "");
    EXPECT_EQ(probe_chip(fake_env({{"PROCESSOR_IDENTIFIER", "\xff"}}), "Ryzen"), "Ryzen");
    EXPECT_EQ(probe_chip(fake_env({}), std::nullopt), "Windows CPU (x86_64)");
}

TEST(Hardware, RecommendationByMemoryClass) {
    // Holds both sides of the limits at 16 and 32 GiB. These class names are separate from the
    // hardware tier names above.
    const std::tuple<std::uint64_t, std::string_view, std::string_view> cases[] = {
        {0, "light", "qwen3.5:2b"},      {15, "light", "qwen3.5:2b"},
        {16, "standard", "qwen3.5:4b"},  {31, "standard", "qwen3.5:4b"},
        {32, "high", "qwen3.5:9b"},      {128, "high", "qwen3.5:9b"},
    };
    nlohmann::json embedding;
    for (auto [ram, tier, chat] : cases) {
        const auto r = local_model_recommendation("cpu", ram);
        EXPECT_EQ(r["tier"], tier);
        EXPECT_EQ(r["ram_gb"], ram);
        ASSERT_EQ(r["recommended_models"].size(), 2u);
        EXPECT_EQ(r["recommended_models"][0]["id"], chat);
        EXPECT_EQ(r["recommended_models"][0]["role"], "chat");
        EXPECT_EQ(r["recommended_models"][0]["required"], true);
        // The first round stores the entry and later rounds compare against it, so a change with
        // memory size would show from the second row on.
        if (embedding.is_null()) embedding = r["recommended_models"][1];
        EXPECT_EQ(r["recommended_models"][1], embedding) << "the embedding entry never changes";
    }
    // Comparing the whole text also fixes the key order and requires non-ASCII characters to be
    // written as they are, not as escapes.
    EXPECT_EQ(common::to_json_text(local_model_recommendation("cpu", 16)),
              R"({"arch":"x86_64","chip":"cpu","os":"windows","ram_gb":16,"recommended_models":[)"
              R"({"id":"qwen3.5:4b","reason_en":"16GB RAM detected — 4B balanced model recommended )"
              R"(for smooth local speed","reason_zh":"16GB 主流内存，推荐 4B 均衡模型（流畅运行不占满内存）",)"
              R"("required":true,"role":"chat","size":"~2.5 GB"},{"id":"qwen3-embedding:0.6b",)"
              R"("reason_en":"Required embedding model for local knowledge & whiteboard search",)"
              R"("reason_zh":"本地知识库与白板/对话语义检索必备向量模型","required":true,)"
              R"("role":"embedding","size":"~0.6 GB"}],"tier":"standard"})");
}

TEST(Hardware, ProfileOfThisMachineMatchesItsMemory) {
    std::ifstream meminfo("/proc/meminfo");
    std::string label;
    std::uint64_t kib = 0;
    meminfo >> label >> kib;
    ASSERT_EQ(label, "MemTotal:");
    // The file gives KiB, so multiplying by 1024.0 yields bytes as a double and keeps the fraction
    // for rounding: 16252928 KiB is 15.5 GiB and becomes 16.
    const auto expected_gib = static_cast<std::uint64_t>(std::round(kib * 1024.0 / kGiB));

    const auto profile = detect_hardware_profile(fake_env({{"PROCESSOR_IDENTIFIER", "test cpu"}}));
    EXPECT_EQ(profile.ram_gb, expected_gib);
    EXPECT_EQ(profile.tier, hardware_tier_for(expected_gib));
    EXPECT_EQ(profile.chip, "test cpu");
    // Only ramGb and tier depend on the host here; the other values are the same on any machine.
    EXPECT_EQ(common::to_json_text(hardware_profile_json(profile)),
              R"({"arch":"x86_64","chip":"test cpu","os":"windows","preferredAccelerator":)"
              R"("directml-or-cuda","ramGb":)" + std::to_string(expected_gib) + R"(,"tier":")" +
                  profile.tier + R"("})");
    // Without the variable the name depends on the host, so the test can ask no more than that it
    // isn't empty.
    EXPECT_FALSE(detect_hardware_profile(fake_env({})).chip.empty());
}

}  // namespace
}  // namespace ternivaldo::runtime
