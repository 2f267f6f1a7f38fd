/*
 * Answers the update commands from the state's HTTP client and updater. Check and download each
 * run a local io_context and block the calling thread until its work is done; status and install
 * need no loop. Arguments are read before any work starts, and the first bad one rejects the call
 * and returns. A download answers with its starting state and goes on afterwards, so its progress
 * is to be read through the status command.
 */
#include "desktop/src/update_commands.hpp"

#include "core/common/constants.hpp"
#include "core/common/io_loop.hpp"
#include "core/common/json_writer.hpp"
#include "core/updater/check.hpp"
#include "core/updater/download.hpp"
#include "core/updater/install.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/command_args.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ternivaldo::desktop {

// The asynchronous commands already run on one of the framework's pool threads; each drives
// its own event loop there until its work (and a download it started) has ended. A throwing
// handler must not cut that work short (the call would never be answered), so the loop runs on.

void check_for_update(webview::App&, AppCoreState& state, webview::Invocation& call) {
    boost::asio::io_context io;
    // The handler refers to `call` by reference; that holds because this function stays in
    // run_io_context until the handler has run.
    boost::asio::co_spawn(io,
                          updater::run_update_check(state.http_client, state.update_manifest_url,
                                                    std::string(kAppVersion), state.updater),
                          [&call](std::exception_ptr failed, updater::UpdateCheckResponse response) {
                              // The page gets a fixed text, while the exception itself goes only
                              // to report_escaped.
                              if (failed) {
                                  common::report_escaped("update check command", failed);
                                  return call.reject("update check failed");
                              }
                              call.resolve(updater::update_check_json(response));
                          });
    common::run_io_context(io, "update-check");
}

void get_update_status(webview::App&, AppCoreState& state, webview::Invocation& call) {
    // Has the same JSON shape as the answer of download_update, so a page can read both alike.
    call.resolve(common::to_json_text(updater::download_state_json(updater::download_state_snapshot(*state.updater))));
}

void download_update(webview::App&, AppCoreState& state, webview::Invocation& call) {
    const auto& args = call.args();
    auto url = required_string_arg(args, call.command(), "url");
    if (!url) return call.reject(url.error());
    auto version = optional_string_arg(args, call.command(), "version");
    if (!version) return call.reject(version.error());
    auto filename = optional_string_arg(args, call.command(), "filename");
    if (!filename) return call.reject(filename.error());
    auto digest = optional_string_arg(args, call.command(), "expectedSha256");
    if (!digest) return call.reject(digest.error());

    boost::asio::io_context io;
    auto started = updater::start_update_download(
        state.updater, state.http_client,
        {.url = std::move(*url), .expected_sha256 = std::move(*digest), .version = std::move(*version),
         .filename = std::move(*filename)},
        io.get_executor());
    if (!started) return call.reject(started.error());
    // Answered before the loop runs: the loop ends only with the download, and the page would wait
    // that long for its answer.
    call.resolve(common::to_json_text(updater::download_state_json(*started)));
    // The download runs on this local io_context, so returning earlier would destroy it with the
    // transfer unfinished.
    common::run_io_context(io, "update-download");
}

void install_update(webview::App&, AppCoreState& state, webview::Invocation& call) {
    const auto& args = call.args();
    auto file_path = optional_string_arg(args, call.command(), "filePath");
    if (!file_path) return call.reject(file_path.error());
    auto reveal = optional_bool_arg(args, call.command(), "reveal");
    if (!reveal) return call.reject(reveal.error());
    auto dry_run = optional_bool_arg(args, call.command(), "dryRun");
    if (!dry_run) return call.reject(dry_run.error());

    // Each flag has two layers: the outer one carries the argument error rejected above, the inner
    // one is empty when the argument was left out. A call without dryRun or reveal therefore
    // counts as false for both, which means a real install.
    auto result = updater::install_downloaded_update(
        *state.updater,
        {.file_path = std::move(*file_path), .dry_run = dry_run->value_or(false), .reveal = reveal->value_or(false)});
    if (!result) return call.reject(result.error());
    call.resolve(common::to_json_text(updater::install_result_json(*result)));
}

}  // namespace ternivaldo::desktop
