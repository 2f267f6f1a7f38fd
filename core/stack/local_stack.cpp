#include "core/stack/local_stack.hpp"

#include "core/common/text.hpp"

#include <string_view>

namespace ternivaldo::stack {
namespace {

// The bundled runtime ships the Windows executable name; elsewhere Node is plain "node".
#ifdef _WIN32
constexpr std::string_view kNodeProgram = "node.exe";
#else
constexpr std::string_view kNodeProgram = "node";
#endif

// Paths become text lossily, as the platform's own conversion would.
std::string path_text(const std::filesystem::path& p) { return common::lossy_utf8(p.native()); }

}  // namespace

std::string resolve_node_binary(const std::filesystem::path& root, const EnvLookup& env) {
    if (auto configured = env("TERNIVALDO_NODE_BIN"); configured && !common::is_blank(*configured)) return *configured;
    auto bundled = root / "apps" / "desktop" / "bin" / kNodeProgram;
    std::error_code ec;
    if (std::filesystem::exists(bundled, ec)) return path_text(bundled);
    return std::string(kNodeProgram);
}

ProcessSpec local_stack_spec(const std::filesystem::path& root, const std::string& web_mode, const EnvLookup& env) {
    return {
        .name = "ternivaldo-local-stack",
        .program = resolve_node_binary(root, env),
        .args = {path_text(root / "node_modules" / "tsx" / "dist" / "cli.mjs"),
                 path_text(root / "packages" / "local-runtime" / "src" / "cli.ts"), "up", "--web", web_mode},
        .env = {},
        .cwd = root,
    };
}

std::expected<LocalStack, std::error_code> start_local_stack_with_policy(const std::filesystem::path& root,
                                                                        const std::string& web_mode,
                                                                        SupervisorPolicy policy, const EnvLookup& env) {
    auto process = SupervisedProcess::spawn(local_stack_spec(root, web_mode, env), policy);
    if (!process) return std::unexpected(process.error());
    return LocalStack(std::move(*process));
}

std::expected<LocalStack, std::error_code> start_local_stack(const std::filesystem::path& root,
                                                            const std::string& web_mode, const EnvLookup& env) {
    return start_local_stack_with_policy(root, web_mode, SupervisorPolicy{}, env);
}

}  // namespace ternivaldo::stack
