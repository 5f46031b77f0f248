// Build tool: the window icon's PNG image as the rows of its pixels, RGBA with
// 8 bits each (opaque where the image has no alpha) and no padding, as the executable carries it;
// scaled to SIZE when the image has another. Decoding it here
// keeps the PNG decoder out of the application's start.
//
//   icon-pixels IMAGE.png SIZE OUT

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon-pixels IMAGE.png SIZE OUT\n");
    return 2;
  }
  const int size = std::stoi(argv[2]);
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(argv[1], &error);
  if (image == nullptr) {
    std::fprintf(stderr, "icon-pixels: %s\n", error->message);
    return 1;
  }
  if (gdk_pixbuf_get_width(image) != gdk_pixbuf_get_height(image) || gdk_pixbuf_get_bits_per_sample(image) != 8) {
    std::fprintf(stderr, "icon-pixels: %s is not a square image of 8 bits a channel\n", argv[1]);
    return 1;
  }
  // The sizes the icon set has no image of are scaled from the nearest one.
  if (gdk_pixbuf_get_width(image) != size) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
    g_object_unref(image);
    image = scaled;
  }
  // An image without transparency gets an opaque alpha channel.
  if (!gdk_pixbuf_get_has_alpha(image)) {
    GdkPixbuf* opaque = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    g_object_unref(image);
    image = opaque;
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  bool written = true;
  for (int row = 0; row < size; ++row) {
    written = written &&
              std::fwrite(pixels + row * stride, 4, static_cast<size_t>(size), out) == static_cast<size_t>(size);
  }
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[3]);
    return 1;
  }
  g_object_unref(image);
  return 0;
}
