// The optional local Node stack: started beside the gateway, stopped once at exit.
#pragma once
#include "core/common/env.hpp"
#include "core/stack/supervised_process.hpp"

namespace ternivaldo::stack {

class LocalStack {
public:
    explicit LocalStack(SupervisedProcess process) : process_(std::move(process)) {}
    boost::asio::awaitable<std::expected<void, std::error_code>> stop(boost::asio::any_io_executor executor,
                                                                      std::chrono::milliseconds grace) {
        return process_.stop(std::move(executor), grace);
    }
    const SupervisedProcess& process() const { return process_; }

private:
    SupervisedProcess process_;
};

// TERNIVALDO_NODE_BIN when not blank (kept untrimmed), else the Node bundled under the root
// (apps/desktop/bin), else the bare program name for the PATH search. Never fails.
std::string resolve_node_binary(const std::filesystem::path& root, const EnvLookup& env = process_env);

// The command: node <root>/node_modules/tsx/dist/cli.mjs <root>/packages/local-runtime/src/cli.ts
// up --web <web_mode>, run in the root.
ProcessSpec local_stack_spec(const std::filesystem::path& root, const std::string& web_mode,
                             const EnvLookup& env = process_env);

std::expected<LocalStack, std::error_code> start_local_stack_with_policy(const std::filesystem::path& root,
                                                                        const std::string& web_mode,
                                                                        SupervisorPolicy policy,
                                                                        const EnvLookup& env = process_env);
std::expected<LocalStack, std::error_code> start_local_stack(const std::filesystem::path& root,
                                                            const std::string& web_mode,
                                                            const EnvLookup& env = process_env);

}  // namespace ternivaldo::stack
