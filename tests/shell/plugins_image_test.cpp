// Image commands through the headless road with the real authority: pixels in and out of
// new, from_bytes and from_path, paths confined as the fs plugin confines them, and the
// errors a page gets for bad data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "plugins_harness.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/image.h"

namespace {

using namespace plugins_test;
using shell::Json;
using shell::plugins::base64_encode;

struct ImageFixture : ::testing::Test {
    TempHome home;
    shell::testing::Harness h{[] {
                                  shell::Builder b;
                                  b.plugin(shell::plugins::image());
                                  return b;
                              }(),
                              real_context(home.paths), home.paths};

    shell::testing::Reply call(std::string_view cmd, const Json& args = Json::object(),
                               const shell::testing::InvokeOptions& o = {}) {
        return h.invoke("plugin:image|" + std::string(cmd), args, o);
    }
    // Encodes RGBA pixels as a file of `type` ("png", "jpeg").
    static std::string encode(const std::string& rgba, int w, int h, bool alpha, const char* type = "png") {
        std::string px = rgba;
        if (!alpha) {
            px.clear();
            for (std::size_t i = 0; i < rgba.size(); i += 4) px.append(rgba, i, 3);
        }
        GBytes* b = g_bytes_new(px.data(), px.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, alpha, 8, w, h, w * (alpha ? 4 : 3));
        gchar* buf = nullptr;
        gsize len = 0;
        EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, nullptr, nullptr));
        std::string out(buf, len);
        g_free(buf);
        g_object_unref(pb);
        g_bytes_unref(b);
        return out;
    }
};

// A PNG signature and header chunk declaring `w` x `h` RGBA pixels, then image data that
// stops at once: all a decoder needs to learn the size.
std::string png_header(std::uint32_t w, std::uint32_t h) {
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        std::uint32_t crc = 0xffffffffu;  // the CRC-32 every PNG chunk ends with
        for (unsigned char c : body) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xffffffffu;
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) +
           chunk("IDAT", std::string("\x78\x9c", 2));
}

// Two pixels, every byte distinct, one of them half transparent.
const std::string kPixels("\x10\x20\x30\xff\x40\x50\x60\x80", 8);

TEST_F(ImageFixture, RgbaAndSizeRoundTripThroughEveryConstructor) {
    auto made = call("new", {{"rgba", base64_encode(kPixels)}, {"width", 2}, {"height", 1}});
    ASSERT_TRUE(made.ok) << made.error();
    EXPECT_EQ(call("size", {{"rid", made.value}}).value, (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(call("rgba", {{"rid", made.value}}).value, base64_encode(kPixels));

    const std::string png = encode(kPixels, 2, 1, true);
    auto decoded = call("from_bytes", {{"bytes", base64_encode(png)}});
    ASSERT_TRUE(decoded.ok) << decoded.error();
    EXPECT_EQ(call("rgba", {{"rid", decoded.value}}).value, base64_encode(kPixels));

    // The raw bytes payload is the same picture.
    shell::testing::InvokeOptions raw;
    raw.bytes = png;
    auto payload = call("from_bytes", Json(), raw);
    ASSERT_TRUE(payload.ok) << payload.error();
    EXPECT_EQ(call("rgba", {{"rid", payload.value}}).value, base64_encode(kPixels));

    // A picture without alpha comes out opaque.
    auto rgb = call("from_bytes", {{"bytes", base64_encode(encode(kPixels, 2, 1, false))}});
    ASSERT_TRUE(rgb.ok) << rgb.error();
    EXPECT_EQ(call("rgba", {{"rid", rgb.value}}).value, base64_encode(std::string("\x10\x20\x30\xff\x40\x50\x60\xff", 8)));

    // Closed images are gone.
    ASSERT_TRUE(h.invoke("plugin:resources|close", {{"rid", made.value}}).ok);
    EXPECT_EQ(call("size", {{"rid", made.value}}).error(), "no open image has the id " + made.value.dump());
}

TEST_F(ImageFixture, FromPathReadsOnlyWhereTheFsPluginMay) {
    const std::string png = encode(kPixels, 2, 1, true);
    auto write = [&](const std::string& p) {
        stdfs::create_directories(stdfs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << png;
    };
    // "$APPCACHE/*": the files directly in the cache folder.
    const std::string inside = home.paths.cache + "/a.png";
    const std::string outside = home.paths.home + "/secret.png";
    write(inside);
    write(outside);

    auto ok = call("from_path", {{"path", inside}});
    ASSERT_TRUE(ok.ok) << ok.error();
    EXPECT_EQ(call("rgba", {{"rid", ok.value}}).value, base64_encode(kPixels));

    for (const std::string& p : {outside, home.paths.cache + "/../../home/secret.png"}) {
        auto r = call("from_path", {{"path", p}});
        EXPECT_FALSE(r.ok) << p;
        EXPECT_NE(r.error().find("forbidden path"), std::string::npos) << r.error();
    }
    // A link inside the folders that points outside them is refused too.
    stdfs::create_symlink(outside, home.paths.cache + "/link.png");
    EXPECT_NE(call("from_path", {{"path", home.paths.cache + "/link.png"}}).error().find("forbidden path"),
              std::string::npos);
    EXPECT_NE(call("from_path", {{"path", home.paths.cache + "/missing.png"}}).error().find("cannot read"),
              std::string::npos);
    // A fifo whose writer says nothing is not read: it would hold the call for ever.
    const std::string fifo = home.paths.cache + "/pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int quiet = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    shell::testing::InvokeOptions soon;
    soon.timeout = std::chrono::seconds(20);
    auto r = call("from_path", {{"path", fifo}}, soon);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.error(), "cannot read \"" + fifo + "\": it is not a regular file");
    ::close(quiet);
}

// While one thread keeps swapping the picture's folder, and the picture itself, for links to an
// outside folder holding a picture of the same name, from_path only ever reads the inside one.
// (Not the documents folder: like the per-user folders it is trusted by its name.)
TEST_F(ImageFixture, FromPathNeverReadsThroughALinkSwappedInMeanwhile) {
    const std::string docs = home.paths.cache + "/case_documents";
    const std::string outside = home.root + "/outside";
    const std::string inside_png = encode(kPixels, 2, 1, true);
    const std::string outside_png = encode(std::string("\x01\x02\x03\xff", 4), 1, 1, true);
    write_file(docs + "/pic.png", inside_png);
    write_file(outside + "/pic.png", outside_png);
    stdfs::create_symlink(outside + "/pic.png", docs + "/pic-link");
    stdfs::create_directory_symlink(outside, home.paths.cache + "/docs-link");
    auto swapper = std::make_unique<Swapper>(
        std::vector<Swapper::Pair>{{docs, "pic.png", "pic-link"}, {home.paths.cache, "case_documents", "docs-link"}});
    bool granted = false, refused = false;
    for (int round = 0; round < 3000 && (round < 200 || !granted || !refused); ++round) {
        auto r = call("from_path", {{"path", docs + "/pic.png"}});
        ASSERT_TRUE(r.answered);
        if (r.ok) {
            granted = true;
            EXPECT_EQ(call("size", {{"rid", r.value}}).value, (Json{{"width", 2}, {"height", 1}}));
            (void)h.invoke("plugin:resources|close", {{"rid", r.value}});
        } else {
            refused = refused || r.error().find("forbidden path") != std::string::npos;
        }
    }
    swapper.reset();
    EXPECT_TRUE(granted && refused) << "the swaps never met the calls";
}

TEST_F(ImageFixture, BadDataIsRejectedWithWhatIsWrong) {
    struct Case {
        const char* cmd;
        Json args;
        std::string error;  // a part of the rejection
    };
    const std::string px = base64_encode(kPixels);
    const Case cases[] = {
        {"new", {{"rgba", px}, {"width", 3}, {"height", 1}}, "the rgba data is 8 bytes, but a 3 x 1 image needs 12"},
        {"new", {{"rgba", px}, {"width", 0}, {"height", 2}}, "1 to 65535 pixels"},
        {"new", {{"rgba", "not base64!"}, {"width", 2}, {"height", 1}}, "invalid args `rgba` for command `new`: not Base64"},
        {"new", {{"rgba", px}, {"width", -2}, {"height", 1}}, "invalid args `width`"},
        {"new", {{"width", 2}, {"height", 1}}, "missing required key rgba"},
        {"from_bytes", {{"bytes", base64_encode(std::string("GIF89a\x02\0\x01\0 but not really", 25))}}, "the bytes are not an image"},
        {"from_bytes", {{"bytes", ""}}, "the bytes are not an image"},
        {"rgba", {{"rid", 4242}}, "no open image has the id 4242"},
        // A header is believed before anything is decoded: a small file declaring a huge
        // picture is refused at once.
        {"from_bytes", {{"bytes", base64_encode(png_header(16384, 16384))}},
         "the image is 16384 x 16384 pixels, more than the 16777216 (4096 x 4096) an image may have"},
        {"from_bytes", {{"bytes", base64_encode(png_header(4097, 4096))}}, "the image is 4097 x 4096 pixels"},
        {"from_bytes", {{"bytes", base64_encode(png_header(65536, 1))}}, "the image is 65536 x 1 pixels"},
        {"from_path", {{"path", home.paths.cache + std::string("/a.png\0/x", 9)}}, "invalid path: it holds a NUL character"},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        EXPECT_FALSE(r.ok) << c.cmd << " " << c.args;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.cmd << " " << c.args << ": " << r.error();
    }
}

}  // namespace
