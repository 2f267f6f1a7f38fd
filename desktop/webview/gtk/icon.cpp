/*
 * Decodes an image into tightly packed RGBA of exactly the requested size, scaling it while
 * loading. A failure at any step, or another final size, gives no icon.
 */
#include "desktop/webview/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace ternivaldo::webview {

std::optional<Icon> load_icon(std::span<const unsigned char> image, int width, int height) {
    if (image.empty() || width < 1 || height < 1) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, width, height);
    const bool read = gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr);
    // A loader must be closed before its last release, even after a failed write.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf belongs to the loader, which is therefore released last.
    GdkPixbuf* decoded = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<Icon> icon;
    if (decoded && gdk_pixbuf_get_width(decoded) == width && gdk_pixbuf_get_height(decoded) == height) {
        // Images without alpha get an opaque one, so every icon has the same layout.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        if (rgba && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
            icon.emplace(Icon{.width = width, .height = height, .rgba = {}});
            // Rows may be padded in memory, so each is copied separately, width * 4 bytes from its
            // start.
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            for (int y = 0; y < height; ++y)
                icon->rgba.insert(icon->rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
        }
        if (rgba) g_object_unref(rgba);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace ternivaldo::webview
