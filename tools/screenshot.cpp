// screenshot OUT.png [WINDOW]: saves the whole X screen, or only the content
// of the X window WINDOW (its id, as xdotool prints it), as a PNG file and
// prints how many different colours it shows, so that a launcher or a test
// can tell a drawn page (many colours) from an empty window (one or two).
// Only a window's content tells that: the frame a window manager draws around
// it, with its anti-aliased title, has many colours of its own. Built on GDK,
// which the program links anyway, so no image tool has to be installed.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::size_t countColours(const GdkPixbuf* shot) {
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  std::vector<bool> seen(1 << 24);
  std::size_t colours = 0;
  for (int y = 0; y < height; ++y) {
    const guchar* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, pixel += channels) {
      const unsigned rgb = pixel[0] << 16 | pixel[1] << 8 | pixel[2];
      if (!seen[rgb]) {
        seen[rgb] = true;
        ++colours;
      }
    }
  }
  return colours;
}

// The X window with the given id, or the whole screen without one.
GdkWindow* shownWindow(const char* id) {
  if (!id) return gdk_get_default_root_window();
  return gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), std::strtoul(id, nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png [WINDOW]\n", argv[0]);
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "screenshot: cannot open the display '%s'\n", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return 1;
  }
  GdkWindow* window = shownWindow(argc == 3 ? argv[2] : nullptr);
  GdkPixbuf* shot = window ? gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window)) : nullptr;
  GError* error = nullptr;
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "screenshot: cannot save %s: %s\n", argv[1], error ? error->message : "the screen could not be read");
    return 1;
  }
  std::printf("%zu\n", countColours(shot));
  g_object_unref(shot);
  return 0;
}
