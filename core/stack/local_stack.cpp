/*
 * Builds the command line for the local Node stack and starts it as a supervised child. The
 * program is resolved first, the spec is built around it, and the spawned process is then moved
 * into a `LocalStack`, which owns it from there on. A spawn error goes back to the caller
 * unchanged.
 */
#include "core/stack/local_stack.hpp"

#include <cstdlib>
#include <string_view>

namespace ternivaldo::stack {
namespace {

// The bundled runtime ships the Windows executable name; elsewhere Node is plain "node".
#ifdef _WIN32
constexpr std::string_view kNodeProgram = "node.exe";
#else
constexpr std::string_view kNodeProgram = "node";
#endif

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

std::string resolve_node_binary(const std::filesystem::path& root) {
    // A variable that is set but blank counts as unset, so the search goes on to the bundled
    // program.
    if (const char* configured = std::getenv("TERNIVALDO_NODE_BIN"); configured && !blank(configured))
        return configured;
    auto bundled = root / "apps" / "desktop" / "bin" / kNodeProgram;
    std::error_code ec;
    // The `error_code` overload does not throw; a path that cannot be checked counts as absent and
    // the bare name is used.
    if (std::filesystem::exists(bundled, ec)) return bundled.string();
    return std::string(kNodeProgram);
}

ProcessSpec local_stack_spec(const std::filesystem::path& root, const std::string& web_mode) {
    return {
        .name = "ternivaldo-local-stack",
        .program = resolve_node_binary(root),
        .args = {(root / "node_modules" / "tsx" / "dist" / "cli.mjs").string(),
                 (root / "packages" / "local-runtime" / "src" / "cli.ts").string(), "up", "--web", web_mode},
        .env = {},
        .cwd = root,
    };
}

std::expected<LocalStack, std::error_code> start_local_stack_with_policy(const std::filesystem::path& root,
                                                                        const std::string& web_mode,
                                                                        SupervisorPolicy policy) {
    // `root` is used as given for both the script paths and the working directory, so a relative
    // root would make the child resolve the scripts against its new directory.
    auto process = SupervisedProcess::spawn(local_stack_spec(root, web_mode), policy);
    if (!process) return std::unexpected(process.error());
    return LocalStack(std::move(*process));
}

std::expected<LocalStack, std::error_code> start_local_stack(const std::filesystem::path& root,
                                                            const std::string& web_mode) {
    return start_local_stack_with_policy(root, web_mode, SupervisorPolicy{});
}

}  // namespace ternivaldo::stack
