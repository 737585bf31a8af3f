/*
 * Checks the program's icons: the PNGs built into the binary, the Windows icon file and the macOS
 * icon file from the source tree's icons folder. Every image is decoded through gdk-pixbuf by
 * decode(), which wraps the result in Pixbuf so that its reference is dropped at the end of the
 * test. expect_mark() then samples the decoded pixels for the dark background and the brass
 * colour. The icon-file test reads the header and directory by hand, then cuts each image out so
 * that the loader can decode it alone.
 */
#include "platform/icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "support/temp_dir.h"

namespace quilby {
namespace {

const std::filesystem::path kIcons = std::filesystem::path(QUILBY_SOURCE_DIR) / "icons";

// Owns one reference to a decoded image and drops it when destroyed; pixbuf stays null when
// decoding failed, so callers check it before any other use.
struct Pixbuf {
    GdkPixbuf* pixbuf = nullptr;
    ~Pixbuf() {
        if (pixbuf) g_object_unref(pixbuf);
    }
    // The width, used as the edge of a square image; callers compare the height separately where
    // it matters.
    int size() const { return gdk_pixbuf_get_width(pixbuf); }
    // RGBA at a point given as a share of the width from the top left corner.
    std::array<int, 4> at(double x, double y) const {
        const int n = size();
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        // Byte offset is row times rowstride plus column times 4, so this is only right for 4
        // bytes per pixel, which expect_mark checks through has_alpha first; at(0.5, 0.25) on a 32
        // pixel icon reads row 8, column 16, at 8 * stride + 64.
        const guchar* p =
            gdk_pixbuf_read_pixels(pixbuf) + static_cast<int>(y * n) * stride + static_cast<int>(x * n) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Decoded by gdk-pixbuf's loaders, which pick the loader by the bytes, not the file name.
std::unique_ptr<Pixbuf> decode(std::string_view bytes, int size = 0) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Set before any bytes are written, so the loader hands back a size by size image; 0 keeps the
    // image's own size.
    if (size > 0) gdk_pixbuf_loader_set_size(loader, size, size);
    auto out = std::make_unique<Pixbuf>();
    // Close runs only when write succeeded, because of the &&; the else branch closes the loader
    // on a failed write or close so it is never left open before the unref.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns its pixbuf and is unreffed below, so the Pixbuf takes a reference of its
        // own.
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out->pixbuf = GDK_PIXBUF(g_object_ref(p));
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    // Never a null pointer: a failed decode gives a Pixbuf whose pixbuf is null.
    return out;
}

// The mark: a rounded square of the page's dark background with a brass ring and letter.
// Small sizes are checked for the colours only, since anti-aliasing blends most pixels there.
void expect_mark(const Pixbuf& icon) {
    ASSERT_NE(icon.pixbuf, nullptr);
    // at() reads 4 bytes per pixel, so an image without alpha stops the check here; an ASSERT in
    // this helper returns from the helper only.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.pixbuf));
    const std::array<int, 4> dark{0x0d, 0x13, 0x10, 255}, brass{0xd4, 0xa4, 0x4c, 255};
    EXPECT_LT(icon.at(0, 0)[3], 255) << "rounded corner";
    int dark_pixels = 0, brass_pixels = 0;
    for (int y = 0; y < icon.size(); ++y) {
        for (int x = 0; x < icon.size(); ++x) {
            // Samples each pixel's centre: on a 32 pixel icon, x = 3 gives 3.5 / 32, which times
            // 32 is 3.5 and truncates to column 3, where 3 / 32 could round down to column 2.
            const auto p = icon.at((x + 0.5) / icon.size(), (y + 0.5) / icon.size());
            // Exact matches only; blended edge pixels count as neither colour.
            dark_pixels += p == dark;
            brass_pixels += p == brass;
        }
    }
    EXPECT_GT(dark_pixels, 0);
    EXPECT_GT(brass_pixels, 0);
    // From 32 pixels up the shapes are wide enough for fixed points to hold one colour each.
    if (icon.size() >= 32) {
        EXPECT_EQ(icon.at(0, 0)[3], 0) << "corner";
        EXPECT_EQ(icon.at(0.05, 0.5), dark) << "background";
        EXPECT_EQ(icon.at(0.5, 0.5), dark) << "inside the letter";
        // A tenth of the way down plus half a pixel: on 32 pixels 0.1 + 0.5 / 32 gives 3.7, row 3.
        EXPECT_EQ(icon.at(0.5, 0.1 + 0.5 / icon.size()), brass) << "ring";
        EXPECT_EQ(icon.at(0.5, 0.33), brass) << "letter";
    }
}

TEST(Icons, EmbeddedPngsAreTheFilesAndShowTheMark) {
    struct Case {
        std::span<const unsigned char> embedded;
        const char* file;
        int size;
    };
    const Case cases[] = {
        {icons::png_32, "32x32.png", 32},
        {icons::png_128, "128x128.png", 128},
        {icons::png_256, "128x128@2x.png", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = test::read_file(kIcons / c.file);
        // The embedded bytes must equal the file on disk byte for byte, not merely decode the
        // same.
        EXPECT_EQ(bytes, std::string(c.embedded.begin(), c.embedded.end()));
        auto icon = decode(bytes);
        ASSERT_NE(icon->pixbuf, nullptr);
        EXPECT_EQ(icon->size(), c.size);
        EXPECT_EQ(gdk_pixbuf_get_height(icon->pixbuf), c.size);
        expect_mark(*icon);
    }
}

TEST(Icons, IcoHoldsSixSquare32BitImages) {
    const std::string ico = test::read_file(kIcons / "icon.ico");
    // The six header bytes must be there before u16() reads them.
    ASSERT_GE(ico.size(), 6u);
    // Little-endian 16 bits; each byte goes through unsigned char first so bytes from 0x80 up do
    // not sign-extend, e.g. 0x06 0x00 gives 6.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1])
                                                                               << 8);
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u) << "icon, not cursor";
    // Fatal, since the loop below reads exactly six directory entries.
    ASSERT_EQ(u16(4), 6u);
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(sizes[i]);
        // Directory entries are 16 bytes each after the 6-byte header: the sixth sits at 6 + 16 *
        // 5 = 86.
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        const unsigned edge = static_cast<unsigned char>(ico[entry]);
        // A width byte of 0 stands for 256, the one size a byte cannot hold.
        EXPECT_EQ(edge == 0 ? 256 : static_cast<int>(edge), sizes[i]);
        EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), edge);
        EXPECT_EQ(u16(entry + 6), 32u) << "bits per pixel";
        const unsigned length = u32(entry + 8), offset = u32(entry + 12);
        // Widened to size_t before adding, so a large offset and length cannot wrap round and pass
        // the check.
        ASSERT_LE(std::size_t{offset} + length, ico.size());
        // Each image decodes at its size with the mark: the large one is PNG data, the others
        // bitmaps, which the loader reads when cut out as an icon file of their own.
        const std::string data = ico.substr(offset, length);
        const std::string single = data.starts_with("\x89PNG")
                                       ? data
                                       : ico.substr(0, 4) + std::string("\x01\x00", 2) + ico.substr(entry, 12) +
                                             std::string("\x16\x00\x00\x00", 4) + data;
        auto icon = decode(single);
        ASSERT_NE(icon->pixbuf, nullptr);
        EXPECT_EQ(icon->size(), sizes[i]);
        expect_mark(*icon);
    }
}

TEST(Icons, IcnsDecodesWithTheMark) {
    const std::string icns = test::read_file(kIcons / "icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // Asks the loader for a 128 by 128 image.
    auto icon = decode(icns, 128);
    ASSERT_NE(icon->pixbuf, nullptr);
    EXPECT_EQ(icon->size(), 128);
    expect_mark(*icon);
}

}  // namespace
}  // namespace quilby
