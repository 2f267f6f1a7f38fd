/*
 * Hands URLs to the desktop's default handler and shows files in the file manager. Revealing tries
 * the D-Bus call first and, when no reply comes, opens the parent folder the way any URL is
 * opened. The D-Bus calls are synchronous and hold the calling thread.
 */
#include "desktop/webview/gtk/opener.hpp"

#include <gio/gio.h>

namespace ternivaldo::webview::gtk {
namespace {

constexpr int kFileManagerTimeoutMs = 3000;

// Takes over `err` and frees it, so the message is copied out first and callers must not touch it
// afterwards.
std::string error_text(GError* err) {
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// A missing bus, an error and a timeout all give false; the caller falls back the same way for
// each.
bool show_items(const std::string& item_uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // The "^as" format reads a null-terminated string array, so the last entry must stay.
    const char* items[] = {item_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
        nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

std::expected<void, std::string> open_with_default_handler(std::string_view url) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &err))
        return std::unexpected(error_text(err));
    return {};
}

std::expected<void, std::string> reveal_in_file_manager(std::string_view path) {
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    char* uri = g_file_get_uri(file);
    const std::string item_uri = uri;
    g_free(uri);
    if (show_items(item_uri)) {
        g_object_unref(file);
        return {};
    }
    GFile* parent = g_file_get_parent(file);
    g_object_unref(file);
    // The root folder has no parent, so there is nothing to open.
    if (!parent) return std::unexpected("no folder to reveal");
    char* parent_uri = g_file_get_uri(parent);
    g_object_unref(parent);
    auto opened = open_with_default_handler(parent_uri);
    g_free(parent_uri);
    return opened;
}

}  // namespace ternivaldo::webview::gtk
