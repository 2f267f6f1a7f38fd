// Our webview application framework, backend-neutral: an application built from an
// AppContext, commands from pages, a setup hook and run events. One backend per folder.
#pragma once
#include "desktop/webview/framework_context.hpp"

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace ternivaldo::webview {

enum class RunEvent { Ready, ExitRequested, Exit };

// The origin of the embedded pages.
inline constexpr std::string_view kAppOrigin = "ternivaldo://localhost";
// Dispatched on the window of the app's own page when files are dropped on it; its detail is
// { paths: [...], position: { x, y } }.
// `url` is a page of the app's own embedded content.
bool is_own_content_url(std::string_view url);
inline constexpr std::string_view kDropEventName = "ternivaldo://drag-drop";

// One command call from a page. Answer it once, from any thread; later answers are ignored.
class Invocation {
public:
    using Responder = std::function<void(bool ok, std::string json)>;
    Invocation(std::string command, nlohmann::json args, std::string window, std::string page_url, bool main_frame,
               Responder responder)
        : command_(std::move(command)), args_(std::move(args)), window_(std::move(window)),
          page_url_(std::move(page_url)), main_frame_(main_frame), responder_(std::move(responder)) {}
    // A call dropped without an answer is rejected, so the page's promise always settles.
    ~Invocation();
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    const std::string& command() const { return command_; }
    const nlohmann::json& args() const { return args_; }  // always an object
    const std::string& window() const { return window_; }
    const std::string& page_url() const { return page_url_; }  // the calling window's page
    bool main_frame() const { return main_frame_; }
    // The caller is a main-frame page of the app's own embedded content.
    bool own_content() const;

    // `json` is the result as JSON text; a rejection carries the message as a JSON string.
    void resolve(std::string json);
    void reject(std::string_view message);

private:
    std::string command_;
    nlohmann::json args_;
    std::string window_;
    std::string page_url_;
    bool main_frame_;
    Responder responder_;
    bool answered_ = false;
};

class App {
public:
    virtual ~App() = default;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::expected<void, std::string> navigate(std::string_view label, std::string_view url) = 0;
    // Opens with the system's default handler.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    virtual std::expected<void, std::string> reveal_item(std::string_view path) = 0;
    // Runs `work` on the framework's own worker pool, created on first use.
    virtual void run_async(std::function<void()> work) = 0;
    virtual void request_exit() = 0;

    template <class T>
    T& state() const {
        return *std::any_cast<std::shared_ptr<T>>(managed_.at(std::type_index(typeid(T))));
    }
    template <class T>
    void manage(std::shared_ptr<T> value) {
        managed_[std::type_index(typeid(T))] = std::move(value);
    }

private:
    std::unordered_map<std::type_index, std::any> managed_;
};

// Returns false when it does not know the command; the framework then refuses the call.
using CommandHandler = std::function<bool(App&, const std::shared_ptr<Invocation>&)>;
using SetupHook = std::function<void(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

struct AppDefinition {
    CommandHandler commands;
    SetupHook setup;
    std::vector<std::function<void(App&)>> manage;  // registers managed state on the built app
};

class Application {
public:
    virtual ~Application() = default;
    virtual App& app() = 0;
    // Runs the event loop and ends the process when it ends.
    [[noreturn]] virtual void run(RunEventHandler on_event) = 0;
};

// The standard refusal texts of the framework.
std::string unknown_command_message(std::string_view command);
std::string invalid_argument_message(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace ternivaldo::webview
