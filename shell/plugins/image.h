#pragma once
// The core image plugin ("plugin:image|<command>"): images page script hands to menus and the
// tray. An image is a resource (rid) holding 8-bit RGBA pixels, rows top to bottom.
//   new {rgba (Base64), width, height} -> rid
//   from_bytes {bytes (Base64), or a bytes payload} -> rid   (PNG, JPEG, ICO, ... decoded)
//   from_path {path} -> rid   (only where the fs plugin would let this page read)
//   rgba {rid} -> Base64 of the pixels;  size {rid} -> {width, height}
// Needs the resources plugin.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/plugin.h"
#include "shell/plugins/resources.h"

namespace shell::plugins {

struct Image final : Resource {
    int width = 0;
    int height = 0;
    std::string rgba;  // width * height * 4 bytes
};

std::unique_ptr<Plugin> image();

// The most pixels a decoded picture (from_bytes, from_path) may have: 4096 x 4096, 64 MiB as
// RGBA. Checked against the picture's header before its pixels are decoded.
inline constexpr std::size_t kMaxImagePixels = std::size_t{4096} * 4096;

// The open image with this id; the error is the rejection text.
Expected<std::shared_ptr<Image>> find_image(const AppHandle& app, ResourceId rid);
// A new pixbuf of the image (the caller owns the reference).
GdkPixbuf* to_pixbuf(const Image& image);
// The pixels of a decoded picture.
std::shared_ptr<Image> from_pixbuf(GdkPixbuf* pixbuf);

}  // namespace shell::plugins
