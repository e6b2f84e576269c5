/*
 * Turns page-supplied pixels, encoded pictures or files into Image resources and answers questions
 * about them. "new" takes raw RGBA and checks its dimensions and exact length. from_bytes and
 * from_path go through decode, which feeds a GdkPixbufLoader in pieces while check_size can refuse
 * the picture from its header. from_path first gets the fs read scopes from the authority and
 * reads through confine. Each image that succeeds is added to the resource table, and its rid is
 * the reply. from_pixbuf and to_pixbuf convert between Image's packed RGBA and GdkPixbuf rows.
 */
#include "shell/plugins/image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "shell/confine.h"
#include "shell/core.h"
#include "shell/plugins/fs.h"

namespace shell::plugins {

namespace {

// Base64 string arguments: a value that is not a string gets a type error, and bad Base64 gets the
// decoder's reason after "not Base64: ".
Expected<std::string> base64_arg(const CommandCall& call, std::string_view key) {
    return call.arg_with<std::string>(key, [](const Json& v) -> Expected<std::string> {
        if (!v.is_string()) return Error{"type must be string, but is " + json_type_name(v)};
        auto raw = base64_decode(v.get<std::string>());
        if (!raw) return Error{"not Base64: " + raw.error()};
        return *raw;
    });
}

// The refusal text for a decoded picture whose header declares more than kMaxImagePixels pixels.
std::string too_many_pixels(std::int64_t width, std::int64_t height) {
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
           std::to_string(kMaxImagePixels) + " (4096 x 4096) an image may have";
}

// The size is known from the header, before the loader makes room for the pixels: a picture
// declaring too many is stopped there (a zero size makes every loader give up).
void check_size(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
    // The product is taken in 64 bits so large sides cannot overflow int. For example, 8192 x 2048
    // is exactly 16,777,216 pixels and passes, while 8193 x 2048 is refused. A side above 65535 is
    // refused even when the product is small, as with 70000 x 1.
    if (static_cast<std::int64_t>(width) * height > static_cast<std::int64_t>(kMaxImagePixels) || width > 65535 ||
        height > 65535) {
        *static_cast<std::string*>(refused) = too_many_pixels(width, height);
        // The refusal text is stored in `refused`, which decode's write loop checks after each
        // piece.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

// Decodes encoded bytes into an Image. The error is either check_size's refusal or "the bytes are
// not an image: " followed by the loader's reason.
Expected<std::shared_ptr<Image>> decode(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::string refused;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(check_size), &refused);
    GError* err = nullptr;
    bool ok = true;
    // In pieces, so that nothing more is fed once the size was refused.
    constexpr std::size_t kPiece = 64 * 1024;
    // Stops at the first failed write, at a refusal, or when every byte is fed. For example, 150
    // KiB goes in as 64, 64 and 22 KiB.
    for (std::size_t at = 0; ok && refused.empty() && at < bytes.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - at);
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &err);
    }
    // The loader is closed only after a clean feed, and the closing finishes the decode.
    if (ok && refused.empty()) ok = gdk_pixbuf_loader_close(loader, &err);
    // When the loader fails without setting an error, the reason given is "unknown format".
    std::string why = err != nullptr ? err->message : "unknown format";
    if (err != nullptr) g_error_free(err);
    // The pixbuf belongs to the loader, so from_pixbuf copies its pixels before the loader is
    // released below.
    GdkPixbuf* pb = ok && refused.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::shared_ptr<Image> img = pb != nullptr ? from_pixbuf(pb) : nullptr;
    // After a failed write, a failed close or a refusal, the loader is closed here with its error
    // ignored, because the reason was already taken.
    if (!ok || !refused.empty()) gdk_pixbuf_loader_close(loader, nullptr);
    // Disconnects before the unref, so check_size is never later handed a pointer to this
    // function's local `refused`.
    g_signal_handlers_disconnect_by_data(loader, &refused);
    g_object_unref(loader);
    // A refusal takes precedence: the loader's own error after the 0 x 0 size is not the reason to
    // report.
    if (!refused.empty()) return Error{refused};
    if (!img) return Error{"the bytes are not an image: " + why};
    return img;
}

class ImagePlugin final : public Plugin {
public:
    std::string_view name() const override { return "image"; }
    std::vector<std::string> commands() const override { return {"new", "from_bytes", "from_path", "rgba", "size"}; }

    // "new", "rgba" and "size" answer on the delivering thread, while decoding is spawned.
    // Returning false tells the caller the command is not this plugin's.
    bool handle(std::string_view command, CommandCall call) override {
        if (command == "new") {
            create(call);
        } else if (command == "rgba" || command == "size") {
            auto rid = call.arg<ResourceId>("rid");
            if (!rid) return reject(call, rid.error());
            auto img = find_image(call.app(), *rid);
            if (!img) return reject(call, img.error());
            if (command == "rgba") {
                call.resolve(base64_encode((*img)->rgba));
            } else {
                call.resolve(Json{{"width", (*img)->width}, {"height", (*img)->height}});
            }
        } else if (command == "from_bytes" || command == "from_path") {
            // Decoding (and reading a file) is done off the delivering thread.
            call.app().spawn([](CommandCall c, std::string cmd) -> Task<void> {
                load(c, cmd);
                co_return;
            }(std::move(call), std::string(command)));
        } else {
            return false;
        }
        return true;
    }

private:
    // Rejects the call and returns true, so handle can reject and report the command handled in
    // one statement.
    static bool reject(CommandCall& call, const std::string& text) {
        call.reject(text);
        return true;
    }

    static void add(CommandCall& call, std::shared_ptr<Image> img) {
        auto table = resource_table(call.app());
        // Without a resource table the call is rejected and nothing is added.
        if (!table) return (void)call.reject(table.error());
        // The reply is the rid the table gave the new image.
        call.resolve((*table)->add(std::move(img)));
    }

    static void create(CommandCall& call) {
        auto rgba = base64_arg(call, "rgba");
        if (!rgba) return call.reject(rgba.error());
        auto width = call.arg<std::uint32_t>("width");
        if (!width) return call.reject(width.error());
        auto height = call.arg<std::uint32_t>("height");
        if (!height) return call.reject(height.error());
        // Width and height must each be 1 to 65535.
        if (*width == 0 || *height == 0 || *width > 65535 || *height > 65535)
            return call.reject("an image must be 1 to 65535 pixels wide and high, not " + std::to_string(*width) +
                               " x " + std::to_string(*height));
        // The size is computed in 64 bits, since 65535 x 65535 x 4 exceeds 32 bits. For example, 2
        // x 3 needs 24 bytes.
        const std::uint64_t need = std::uint64_t{*width} * *height * 4;
        // The length must match exactly; shorter or longer data is rejected.
        if (rgba->size() != need)
            return call.reject("the rgba data is " + std::to_string(rgba->size()) + " bytes, but a " +
                               std::to_string(*width) + " x " + std::to_string(*height) + " image needs " +
                               std::to_string(need));
        auto img = std::make_shared<Image>();
        img->width = static_cast<int>(*width);
        img->height = static_cast<int>(*height);
        img->rgba = std::move(*rgba);
        add(call, std::move(img));
    }

    static void load(CommandCall& call, const std::string& cmd) {
        std::string bytes;
        if (cmd == "from_bytes") {
            // A binary payload is used when present; otherwise the Base64 "bytes" argument is
            // required.
            if (call.has_bytes()) {
                bytes = call.bytes();
            } else {
                auto b = base64_arg(call, "bytes");
                if (!b) return call.reject(b.error());
                bytes = std::move(*b);
            }
        } else {
            auto path = call.arg<std::string>("path");
            if (!path) return call.reject(path.error());
            // Page script reads no more through an image than it may through the fs plugin.
            Decision d;
            // The grant is the one the authority gives this caller for plugin:fs|read_file. With
            // no authority, Decision keeps its defaults.
            if (const auto& authority = call.app().context().authority)
                d = authority("plugin:fs|read_file", call.caller());
            // Any verdict other than Granted leaves no scopes, so confine::check allows no path.
            if (d.verdict != Verdict::Granted) d.scopes = {};
            // check walks the path beneath the per-user roots and matches it against the scopes.
            // read_bounded then reads through the opened place, up to kMaxReadBytes.
            auto place = confine::check(*path, d.scopes, confine::Roots::of(call.app().paths()));
            if (!place) return call.reject(place.error());
            auto data = read_bounded(*place);
            if (!data) return call.reject("cannot read \"" + *path + "\": " + data.error());
            bytes = std::move(*data);
        }
        // Both sources go through the same decode and the same pixel limit.
        auto img = decode(bytes);
        if (!img) return call.reject(img.error());
        add(call, std::move(*img));
    }
};

}  // namespace

std::shared_ptr<Image> from_pixbuf(GdkPixbuf* source) {
    // add_alpha with FALSE keeps every colour and adds an alpha channel where none exists. A null
    // result gives no image.
    GdkPixbuf* pb = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);  // a copy, always with alpha
    if (pb == nullptr) return nullptr;
    auto img = std::make_shared<Image>();
    img->width = gdk_pixbuf_get_width(pb);
    img->height = gdk_pixbuf_get_height(pb);
    // The rowstride can exceed width * 4, so rows are copied one by one into the packed buffer.
    // For example, a 3-pixel-wide row is 12 bytes in rgba whatever the stride.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    const std::size_t row = static_cast<std::size_t>(img->width) * 4;
    img->rgba.resize(row * static_cast<std::size_t>(img->height));
    for (int y = 0; y < img->height; ++y)
        std::memcpy(img->rgba.data() + row * static_cast<std::size_t>(y), px + static_cast<std::ptrdiff_t>(y) * stride, row);
    g_object_unref(pb);
    return img;
}

GdkPixbuf* to_pixbuf(const Image& image) {
    // g_bytes_new copies the data, so the pixbuf does not depend on the Image staying alive.
    GBytes* b = g_bytes_new(image.rgba.data(), image.rgba.size());
    // Non-premultiplied 8-bit RGBA with alpha, and a rowstride of width * 4, match Image's packed
    // rows.
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
    g_bytes_unref(b);
    return pb;
}

Expected<std::shared_ptr<Image>> find_image(const AppHandle& app, ResourceId rid) {
    auto table = resource_table(app);
    if (!table) return Error{table.error()};
    // A rid for which the table yields no Image gives the rejection text.
    auto img = (*table)->get<Image>(rid);
    if (!img) return Error{"no open image has the id " + std::to_string(rid)};
    return img;
}

std::unique_ptr<Plugin> image() { return std::make_unique<ImagePlugin>(); }

}  // namespace shell::plugins
