/*
 * Expands a table of components and their commands into permission manifests, then resolves the
 * default permissions of "core" and "opener" into the grant for window "main". Each command yields
 * an allow and a deny permission, and a component's default is a list of permission ids.
 * Resolution follows those references recursively until it reaches permissions that name commands
 * or scopes. The manifests must be complete before the grant is resolved, because a reference that
 * cannot be found throws.
 */
#include "desktop/appconfig/permissions.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

namespace ternivaldo::appconfig {
namespace {

using webview::Manifest;
using webview::Permission;

// Each entry of the defaults must also appear among the commands. The permissions are made from
// the commands alone, so a default without its command leads to an id that resolution cannot find,
// and building the authority throws.
struct ComponentCommands {
    const char* component;
    std::vector<std::string> commands;  // every command the component offers
    std::vector<std::string> defaults;  // those its default permission allows
};

// The framework's components. Defaults grant queries only; everything that changes a window,
// the application or the file system is left out.
const std::vector<ComponentCommands>& component_table() {
    // Built once, on the first call. Commands are spelled with underscores here, as they are in
    // the grant's keys; only permission ids use dashes. A new "core:" component also has to be
    // named in the umbrella list in permission_manifests, or its defaults are never granted to the
    // window.
    static const std::vector<ComponentCommands> table = {
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
          "fetch_profiles", "framework_version", "identifier", "name", "register_listener", "remove_data_store",
          "remove_listener", "remove_profile", "set_app_theme", "set_dock_visibility", "supports_multiple_windows",
          "version"},
         {"version", "name", "framework_version", "identifier", "bundle_type", "supports_multiple_windows",
          "register_listener", "remove_listener"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"},
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
          "resolve_sidecar"},
         {"resolve_directory", "resolve", "resolve_sidecar", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_menu_on_left_click", "set_native_icon", "set_show_menu_on_left_click",
          "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "show_menu"},
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_native_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_title", "set_tooltip", "set_visible", "set_temp_dir_path",
          "set_show_menu_on_left_click", "set_menu_on_left_click", "set_show_menu_on_right_click", "show_menu"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
          "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
          "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
          "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
          "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
          "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
          "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
          "set_overlay_icon", "set_position", "set_prevent_overflow", "set_progress_bar", "set_resizable",
          "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
          "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
          "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
          "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
    };
    return table;
}

// Joins verb and command and turns underscores into dashes: "allow" and "open_url" give
// "allow-open-url". Defaults and permissions both get their ids here, which keeps the references
// and their targets spelled alike.
std::string permission_id(std::string_view verb, std::string_view command) {
    std::string id = std::string(verb) + "-" + std::string(command);
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// The default list keeps the table's order, while the permissions come out as all the allow
// entries followed by all the deny entries, each group sorted by id.
Manifest manifest_of(const ComponentCommands& c) {
    Manifest m;
    for (const auto& cmd : c.defaults) m.default_permission.push_back(permission_id("allow", cmd));
    for (std::string_view verb : {"allow", "deny"}) {
        std::vector<Permission> group;
        for (const auto& cmd : c.commands) {
            // The command goes, in its original spelling, into just one of the two lists, picked
            // by the verb; the scope stays empty, so these permissions decide about commands only.
            Permission p{.id = permission_id(verb, cmd), .allow = {}, .deny = {}, .scope = std::nullopt};
            (verb == "allow" ? p.allow : p.deny).push_back(cmd);
            group.push_back(std::move(p));
        }
        // Sorting inside each group makes the result independent of the order in which the table
        // lists its commands.
        std::ranges::sort(group, {}, &Permission::id);
        std::ranges::move(group, std::back_inserter(m.permissions));
    }
    return m;
}

}  // namespace

std::map<std::string, Manifest> permission_manifests() {
    std::map<std::string, Manifest> manifests;
    // The component's name is the key, and emplace keeps the first entry, so a second row with the
    // same name would be dropped without notice.
    for (const auto& c : component_table()) manifests.emplace(c.component, manifest_of(c));

    // The umbrella owns no permissions of its own. It only refers to the defaults of other
    // components, for example "core:path:default", so granting "core:default" grants all nine of
    // them.
    Manifest umbrella;
    for (const char* part : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
        umbrella.default_permission.push_back(std::string("core:") + part + ":default");
    manifests.emplace("core", std::move(umbrella));

    // Has to follow the loop that fills the map, since at() throws for a missing key. The
    // reference edits the stored manifest in place.
    auto& opener = manifests.at("opener");
    // Joins the ids derived from the table, so the opener's default becomes allow-open-url,
    // allow-reveal-item-in-dir and allow-default-urls.
    opener.default_permission.push_back("allow-default-urls");
    webview::Scope urls;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.allow.push_back(nlohmann::ordered_json{{"url", pattern}});
    // This permission names no command and carries only the URL patterns. Placed at the front, it
    // stands outside the sorted allow and deny groups.
    opener.permissions.insert(opener.permissions.begin(),
                              Permission{.id = "allow-default-urls", .allow = {}, .deny = {}, .scope = urls});
    return manifests;
}

webview::ResolvedGrant resolve_main_window_grant(const std::map<std::string, Manifest>& manifests) {
    webview::ResolvedGrant grant;
    // A reference is "component:default" or "component:permission"; bare ids name the
    // referring component's own permissions.
    std::function<void(const std::string&, const std::string&)> apply = [&](const std::string& component,
                                                                           const std::string& id) {
        // A component without a manifest makes at() throw std::out_of_range.
        const auto& manifest = manifests.at(component);
        if (id == "default") {
            // Each reference is resolved by a further call, so defaults may nest, as the
            // umbrella's do. They must not lead back to themselves, because nothing here stops a
            // cycle.
            for (const auto& ref : manifest.default_permission) {
                // Splits at the last colon because component names contain one themselves:
                // "core:path:default" must become "core:path" and "default", not "core" and
                // "path:default".
                auto colon = ref.rfind(':');
                if (colon == std::string::npos) apply(component, ref);
                else apply(ref.substr(0, colon), ref.substr(colon + 1));
            }
            return;
        }
        auto p = std::ranges::find(manifest.permissions, id, &Permission::id);
        // The ids come from the tables above and not from input, so an unknown one is a
        // programming error and stops the build of the authority.
        if (p == manifest.permissions.end()) throw std::logic_error("unknown permission " + component + ":" + id);
        auto entry = [] {
            return webview::CommandGrant{.context = webview::ExecutionContext::Local,
                                         .windows = {webview::Glob("main")},
                                         .webviews = {},
                                         .scope = std::nullopt};
        };
        // Keys have the form "core:path|join". Assignment replaces what was there, so reaching the
        // same permission twice still leaves one entry. A command outside the defaults, such as
        // the opener's open_path, gets no entry in either map.
        for (const auto& cmd : p->allow) grant.allowed[component + "|" + cmd] = {entry()};
        for (const auto& cmd : p->deny) grant.denied[component + "|" + cmd] = {entry()};
        if (p->scope) {
            // Scopes are collected per component and not per command, so the URL patterns are
            // stored under "opener" as a whole. They are appended, so unlike the commands above, a
            // permission resolved twice would list its patterns twice.
            auto& scope = grant.global_scopes[component];
            scope.allow.insert(scope.allow.end(), p->scope->allow.begin(), p->scope->allow.end());
            scope.deny.insert(scope.deny.end(), p->scope->deny.begin(), p->scope->deny.end());
        }
    };
    // Everything the window is granted starts from these two references. Their defaults lead only
    // to allow permissions and the URL scope, so the denied map stays empty with the present
    // tables.
    apply("core", "default");
    apply("opener", "default");
    return grant;
}

webview::PermissionAuthority build_permission_authority() {
    auto manifests = permission_manifests();
    // Must run before the return, which moves the manifests away; the grant is resolved while they
    // are still intact.
    auto grant = resolve_main_window_grant(manifests);
    return webview::PermissionAuthority(std::move(manifests), std::move(grant));
}

}  // namespace ternivaldo::appconfig
