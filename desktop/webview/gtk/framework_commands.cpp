/*
 * Answers the "plugin:" commands that on_message hands over, on the main thread and before
 * returning. The name is split into plugin and command, the permission authority is asked, and
 * then a chain of branches picks the work. Each path ends in one resolve or reject; a permitted
 * command that no branch answers falls through to the last line.
 */
#include "desktop/webview/gtk/gtk_app.hpp"

namespace ternivaldo::webview::gtk {

// Framework commands, gated by the window's permissions. Only those that make sense on
// this backend are implemented; other permitted ones answer that they are unavailable.
void GtkApp::framework_command(Invocation& call) {
    std::string_view name = call.command();
    // The caller has checked the prefix; without it this would cut into the name.
    name.remove_prefix(std::string_view("plugin:").size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos) return call.reject(unknown_command_message(call.command()));
    // "plugin:window|title" gives plugin "window", command "title" and component "core:window";
    // "opener" keeps its bare name as component.
    std::string plugin(name.substr(0, bar));
    std::string command(name.substr(bar + 1));
    std::string component = plugin == "opener" ? plugin : "core:" + plugin;
    // Without a permission authority every command is refused. The opener branch below relies on
    // this when it uses the pointer unchecked.
    if (!context_.permissions || !context_.permissions->allows(component, command, call.window(), call.own_content()))
        return call.reject(plugin + "." + command + " not allowed");
    // resolve takes JSON text, so a plain string has to be quoted and escaped first: demo becomes
    // "demo".
    auto str = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
    const auto& pkg = context_.package;
    if (component == "core:app") {
        if (command == "version") return call.resolve(str(pkg.version));
        if (command == "name") return call.resolve(str(pkg.name));
        if (command == "identifier") return call.resolve(str(context_.config.identifier));
        if (command == "framework_version") return call.resolve(str(pkg.version));
    } else if (component == "core:window" && command == "title") {
        // The label may no longer be in the map; the title is then empty rather than an error.
        auto it = windows_.find(call.window());
        const char* title = it != windows_.end() ? gtk_window_get_title(GTK_WINDOW(it->second->window)) : "";
        return call.resolve(str(title ? title : ""));
    } else if (component == "opener" && command == "open_url") {
        auto url = call.args().value("url", nlohmann::json());
        if (!url.is_string()) return call.reject(invalid_argument_message(call.command(), "url", "expected a string"));
        const auto& u = url.get_ref<const std::string&>();
        // Permission for the command is not enough: the address itself must also lie within the
        // opener's scope.
        if (!context_.permissions->scope_allows_url("opener", u)) return call.reject("Not allowed to open url " + u);
        auto opened = open_url(u);
        return opened ? call.resolve("null") : call.reject(opened.error());
    } else if (component == "opener" && command == "reveal_item_in_dir") {
        auto paths = call.args().value("paths", nlohmann::json());
        // Just the first path is checked and revealed; further entries are ignored.
        if (!paths.is_array() || paths.empty() || !paths[0].is_string())
            return call.reject(invalid_argument_message(call.command(), "paths", "expected a list of paths"));
        auto revealed = reveal_item(paths[0].get<std::string>());
        return revealed ? call.resolve("null") : call.reject(revealed.error());
    }
    call.reject(plugin + "." + command + " is not available on this platform");
}

}  // namespace ternivaldo::webview::gtk
