// Saves the whole X screen as a PNG: pellora-x-screenshot <file.png>. For tests and the demo
// under Xvfb, where nothing composites and the root window holds what is shown.
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pellora-x-screenshot <file.png>\n");
        return 2;
    }
    if (!gdk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "pellora-x-screenshot: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "pellora-x-screenshot: %s\n", error ? error->message : "nothing captured");
        return 1;
    }
    g_object_unref(shot);
    return 0;
}
