// Pages decoded a band of rows at a time and streamed: the same RGB and the
// same page text as a whole decode gives, for JPEGs and for TIFFs of every
// layout; the compact format, checked by rendering with Ghostscript.
#include "helpers.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "page.h"
#include "tiff-wrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of the test's own for files the command-line tools write.
class Pages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(log_init(plgr), 0);
        ASSERT_EQ(ltiff_open(plgr), 0);
        ASSERT_EQ(ljpeg_open(plgr), 0);
    }
    void SetUp() override
    {
        char name[] = "/tmp/pagesXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { (void)!std::system(("rm -rf " + dir).c_str()); }

    // A TIFF of the pattern, rewritten by tiffcp with `options` (strips,
    // tiles, compression, byte order, planes).
    std::vector<uint8_t> tiff_with(const std::vector<uint8_t> &plain, const std::string &options)
    {
        const std::string in = dir + "/in.tif", out = dir + "/out.tif";
        fixtures::write_file(in, plain);
        if (options.empty())
            return plain;
        EXPECT_EQ(std::system(("tiffcp " + options + " " + in + " " + out).c_str()), 0) << options;
        return read_bytes(out);
    }
    std::vector<uint8_t> progressive(const std::vector<uint8_t> &jpeg)
    {
        const std::string in = dir + "/in.jpg", out = dir + "/out.jpg";
        fixtures::write_file(in, jpeg);
        EXPECT_EQ(std::system(("jpegtran -progressive -outfile " + out + " " + in).c_str()), 0);
        return read_bytes(out);
    }
    std::string dir;
};

// A page's text as one string, and the sizes of the pieces it came in.
struct collecting_sink final : page_sink {
    std::string text;
    std::vector<size_t> pieces;
    size_t fail_after = SIZE_MAX;
    bool write(const char *data, size_t length) override
    {
        if (pieces.size() >= fail_after)
            return false;
        text.append(data, length);
        pieces.push_back(length);
        return true;
    }
};

// The RGB of a TIFF read whole by libtiff, as pages were read before.
std::vector<uint8_t> whole_tiff_rgb(const std::vector<uint8_t> &tiff, int &w, int &h)
{
    struct mem {
        const std::vector<uint8_t> *data;
        uint64_t pos = 0;
    } m{&tiff};
    auto rd = [](thandle_t h, void *buf, tmsize_t n) -> tmsize_t {
        auto *s = static_cast<mem *>(h);
        uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), s->data->size() - s->pos);
        std::memcpy(buf, s->data->data() + s->pos, count);
        s->pos += count;
        return static_cast<tmsize_t>(count);
    };
    auto wr = [](thandle_t, void *, tmsize_t) -> tmsize_t { return 0; };
    auto sk = [](thandle_t h, toff_t off, int whence) -> toff_t {
        auto *s = static_cast<mem *>(h);
        uint64_t pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? s->pos + off : s->data->size() + off;
        s->pos = std::min<uint64_t>(pos, s->data->size());
        return s->pos;
    };
    auto cl = [](thandle_t) { return 0; };
    auto sz = [](thandle_t h) -> toff_t { return static_cast<mem *>(h)->data->size(); };
    auto mp = [](thandle_t h, void **base, toff_t *size) {
        auto *s = static_cast<mem *>(h);
        *base = const_cast<uint8_t *>(s->data->data());
        *size = s->data->size();
        return 1;
    };
    auto um = [](thandle_t, void *, toff_t) {};
    TIFF *tif = lTIFFClientOpen("ref", "r", &m, rd, wr, sk, cl, sz, mp, um);
    EXPECT_NE(tif, nullptr);
    uint32_t tw = 0, th = 0;
    lTIFFGetField(tif, uint32_t{TIFFTAG_IMAGEWIDTH}, &tw);
    lTIFFGetField(tif, uint32_t{TIFFTAG_IMAGELENGTH}, &th);
    std::vector<uint32_t> raster(static_cast<size_t>(tw) * th);
    EXPECT_TRUE(lTIFFReadRGBAImageOriented(tif, tw, th, raster.data(), ORIENTATION_TOPLEFT, 0));
    lTIFFClose(tif);
    std::vector<uint8_t> out;
    for (uint32_t v : raster)
        out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                               static_cast<uint8_t>(v >> 16)});
    w = static_cast<int>(tw);
    h = static_cast<int>(th);
    return out;
}

// Every row of a reader, asked for `rows` at a time.
std::vector<uint8_t> read_all(image_reader &r, int rows)
{
    std::vector<uint8_t> out(static_cast<size_t>(r.width()) * r.height() * 3);
    std::vector<uint8_t> band(static_cast<size_t>(r.width()) * rows * 3);
    size_t at = 0;
    for (int row = 0; row < r.height();) {
        const int got = r.read_rows(band.data(), rows);
        EXPECT_GT(got, 0);
        if (got <= 0)
            break;
        const size_t n = static_cast<size_t>(r.width()) * got * 3;
        std::memcpy(out.data() + at, band.data(), n);
        at += n;
        row += got;
    }
    EXPECT_TRUE(r.finish());
    return out;
}

// The page text a whole decode of `rgb` gives.
std::string whole_page_text(const std::vector<uint8_t> &rgb, int w, int h, const ps_page_area &area)
{
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(generate_ps_page(&text, &len, rgb.data(), w, h, area), 0);
    std::string out(text, len);
    std::free(text);
    return out;
}

const char *const TIFF_LAYOUTS[] = {
    "",                              // one uncompressed strip, as written
    "-r 1",                          // a strip per row
    "-r 7",                          // strips that do not divide the height
    "-c lzw -r 5",                   // compressed strips
    "-c zip -r 200",                 // one compressed strip taller than the image
    "-t -w 16 -l 16",                // tiles
    "-t -w 32 -l 48 -c lzw",         // compressed tiles, cut at the edges
    "-B -r 3",                       // big-endian
    "-p separate -r 4",              // one plane per colour
};

TEST_F(Pages, TiffBandsGiveTheWholeDecodesRgb)
{
    const int w = 97, h = 61; // odd, so rows and tiles end unevenly
    for (int components : {3, 4}) {
        const auto plain = fixtures::encode_tiff(fixtures::pattern(w, h, components), w, h,
                                                 components, false);
        for (const char *layout : TIFF_LAYOUTS) {
            SCOPED_TRACE(std::string(layout) + (components == 4 ? " with alpha" : ""));
            const auto tiff = tiff_with(plain, layout);
            int rw = 0, rh = 0;
            const auto reference = whole_tiff_rgb(tiff, rw, rh);
            ASSERT_EQ(rw, w);
            for (int rows : {0, 3}) {
                auto reader = open_image(tiff);
                ASSERT_TRUE(reader);
                ASSERT_EQ(reader->width(), w);
                ASSERT_EQ(reader->height(), h);
                EXPECT_EQ(read_all(*reader, rows ? rows : reader->band_rows()), reference);
            }
        }
    }
}

TEST_F(Pages, StreamedTextIsTheWholePagesText)
{
    const int w = 131, h = 77;
    const auto pattern = fixtures::pattern(w, h, 3);
    const auto jpeg = fixtures::encode_jpeg(pattern, w, h, 3);
    struct image {
        std::string what;
        std::vector<uint8_t> data;
    };
    std::vector<image> images = {
        {"colour jpeg", jpeg},
        {"grey jpeg", fixtures::encode_jpeg(fixtures::pattern(w, h, 1), w, h, 1)},
        {"cmyk jpeg", fixtures::encode_jpeg(fixtures::pattern(w, h, 4), w, h, 4)},
        {"progressive jpeg", progressive(jpeg)},
    };
    const auto plain = fixtures::encode_tiff(pattern, w, h, 3, false);
    for (const char *layout : TIFF_LAYOUTS)
        images.push_back({std::string("tiff ") + layout, tiff_with(plain, layout)});
    // A photo-like page large enough to come in many pieces.
    const int pw = 900, ph = 700;
    images.push_back({"large jpeg", fixtures::encode_jpeg(fixtures::photo(pw, ph), pw, ph, 3, 85)});

    for (const auto &area : {ps_page_area{595, 842, false}, ps_page_area{612, 792, true}})
        for (const auto &im : images) {
            SCOPED_TRACE(im.what);
            int dw = 0, dh = 0;
            std::unique_ptr<uint8_t, free_deleter> rgb(image_to_rgb(im.data.data(), im.data.size(), &dw, &dh));
            ASSERT_TRUE(rgb);
            std::vector<uint8_t> decoded(rgb.get(), rgb.get() + static_cast<size_t>(dw) * dh * 3);
            collecting_sink sink;
            ASSERT_EQ(write_ps_page(im.data, area, page_format::hex, sink), page_result::ok);
            EXPECT_EQ(sink.text, whole_page_text(decoded, dw, dh, area));
            for (size_t n : sink.pieces)
                EXPECT_LE(n, PS_CHUNK_BYTES);
            if (im.what == "large jpeg") {
                EXPECT_GT(sink.pieces.size(), 10u);
            }
        }
}

TEST_F(Pages, DamagedLateOrRefusedMidPageStopsThePage)
{
    const int w = 600, h = 800;
    auto jpeg = fixtures::encode_jpeg(fixtures::photo(w, h), w, h, 3, 85);
    // Garbage in the last part of the scan data: the first rows decode.
    auto damaged = jpeg;
    for (size_t i = damaged.size() * 9 / 10; i + 2 < damaged.size(); ++i)
        damaged[i] = 0xFF;
    collecting_sink sink;
    EXPECT_EQ(write_ps_page(damaged, {}, page_format::hex, sink), page_result::bad_image);
    EXPECT_FALSE(sink.text.empty()) << "the page was refused before any of it was written";

    // So is a JPEG that would be embedded as it came.
    collecting_sink compact;
    EXPECT_EQ(write_ps_page(damaged, {}, page_format::compact, compact), page_result::bad_image);

    // A sink that refuses a piece stops the page there.
    collecting_sink refusing;
    refusing.fail_after = 3;
    EXPECT_EQ(write_ps_page(jpeg, {}, page_format::hex, refusing), page_result::write_failed);
    EXPECT_EQ(refusing.pieces.size(), 3u);

    collecting_sink unknown;
    EXPECT_EQ(write_ps_page(std::vector<uint8_t>{'G', 'I', 'F', '8'}, {}, page_format::hex, unknown),
              page_result::bad_image);
}

// ASCII85 text between the start of data and "~>", decoded.
std::vector<uint8_t> ascii85_decode(const std::string &text)
{
    std::vector<uint8_t> out;
    uint32_t v = 0;
    int n = 0;
    for (char c : text) {
        if (c == '~')
            break;
        if (c == ' ' || c == '\n')
            continue;
        if (c == 'z' && n == 0) {
            out.insert(out.end(), 4, 0);
            continue;
        }
        v = v * 85 + static_cast<uint32_t>(c - '!');
        if (++n == 5) {
            for (int i = 3; i >= 0; --i)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            v = 0;
            n = 0;
        }
    }
    if (n > 0) {
        const int bytes = n - 1;
        for (; n < 5; ++n)
            v = v * 85 + 84;
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * (3 - i))));
    }
    return out;
}

// Renders one page's text, in a document of its own, with Ghostscript.
std::vector<uint8_t> render(const std::string &dir, const std::string &page_text, int &w, int &h)
{
    const std::string ps = dir + "/page.ps", ppm = dir + "/page.ppm";
    std::ofstream(ps, std::ios::binary) << ps_document_header() << ps_page_comment(1) << page_text
                                        << ps_document_trailer(1);
    EXPECT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r36 "
                           "-dDEVICEWIDTHPOINTS=595 -dDEVICEHEIGHTPOINTS=842 -dFIXEDMEDIA "
                           "-sOutputFile=" + ppm + " " + ps)
                              .c_str()),
              0);
    std::vector<uint8_t> rgb;
    EXPECT_TRUE(fixtures::read_ppm(ppm, rgb, w, h));
    return rgb;
}

// Two page texts render alike: under 1 % of the values more than 8 apart.
void expect_same_rendering(const std::string &dir, const std::string &a, const std::string &b)
{
    int aw = 0, ah = 0, bw = 0, bh = 0;
    const auto by_a = render(dir, a, aw, ah);
    const auto by_b = render(dir, b, bw, bh);
    ASSERT_EQ(by_a.size(), by_b.size());
    size_t differing = 0;
    for (size_t i = 0; i < by_a.size(); ++i)
        differing += std::abs(by_a[i] - by_b[i]) > 8;
    EXPECT_LT(differing, by_a.size() / 100) << "of " << by_a.size();
}

// A page costs what its image is worth: a small image that claims a huge
// page is refused before any of it is written; a real page of the same
// size, as large as a flat one compresses, is not.
TEST_F(Pages, ImageBombsAreRefusedBeforeAnyText)
{
    // A 16 x 16 JPEG whose frame header claims 10000 x 10000 pixels.
    auto bomb = fixtures::encode_jpeg(fixtures::pattern(16, 16, 3), 16, 16, 3);
    for (size_t i = 0; i + 9 < bomb.size(); ++i)
        if (bomb[i] == 0xFF && bomb[i + 1] == 0xC0) {
            bomb[i + 5] = 0x27, bomb[i + 6] = 0x10; // height
            bomb[i + 7] = 0x27, bomb[i + 8] = 0x10; // width
            break;
        }
    for (auto format : {page_format::hex, page_format::compact}) {
        collecting_sink sink;
        EXPECT_EQ(write_ps_page(bomb, {}, format, sink), page_result::bad_image);
        EXPECT_TRUE(sink.text.empty());
    }
    // A flat page of 4000 x 4000 pixels (48 MB as RGB) as a baseline JPEG
    // is far under the bound.
    const int side = 4000;
    std::vector<uint8_t> flat(static_cast<size_t>(side) * side * 3, 250);
    auto blank = fixtures::encode_jpeg(flat, side, side, 3, 85);
    EXPECT_GT(flat.size() / blank.size(), 100u) << "the fixture is no longer nearly flat";
    collecting_sink sink;
    EXPECT_EQ(write_ps_page(blank, {}, page_format::compact, sink), page_result::ok);
}

namespace {
// A bilevel page of the size set here, white (0: white is zero) with one
// black block, as a scanned or faxed page with a large digit on it.
int block_left, block_right, block_top, block_bottom;
void digit_row(int y, std::vector<uint8_t> &out)
{
    std::fill(out.begin(), out.end(), 0);
    if (y < block_top || y >= block_bottom)
        return;
    for (int x = block_left; x < block_right; ++x)
        out[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}
} // namespace

// A near-blank Group 4 fax page is an ordinary page: measured against its
// own raster of a bit a pixel, it prints at 300 and 600 dpi; a bilevel
// bomb is still refused by the bound of pixels.
TEST_F(Pages, BlankFaxPagesPrint)
{
    for (const int dpi : {300, 600}) {
        SCOPED_TRACE(dpi);
        const int w = 2479 * dpi / 300, h = 3508 * dpi / 300;
        block_left = w * 45 / 100, block_right = w * 55 / 100;
        block_top = h * 45 / 100, block_bottom = h * 55 / 100;
        const auto g4 = tiff_with(fixtures::encode_strip_tiff(w, h, 1, 1, 0, false, digit_row), "-c g4");
        // Small enough that its pixels as RGB are over 4096 times its size.
        ASSERT_LT(g4.size(), uint64_t{3} * w * h / 4096);
        collecting_sink sink;
        ASSERT_EQ(write_ps_page(g4, {}, page_format::compact, sink), page_result::ok);
        int rw = 0, rh = 0;
        const auto rgb = render(dir, sink.text, rw, rh);
        ASSERT_EQ(rgb.size(), size_t{3} * rw * rh);
        auto at = [&](int x, int y) { return rgb[(static_cast<size_t>(y) * rw + x) * 3]; };
        EXPECT_LT(at(rw / 2, rh / 2), 64) << "the digit's block is black";
        EXPECT_GT(at(rw / 5, rh / 5), 192) << "the rest is white";
        EXPECT_GT(at(rw * 4 / 5, rh * 4 / 5), 192);
    }
    // A blank page is refused by the bound of pixels, 150 million: 10000 x
    // 15000 is taken, a row more is not.
    block_top = block_bottom = 0;
    const auto at_bound = tiff_with(fixtures::encode_strip_tiff(10000, 15000, 1, 1, 0, false, digit_row), "-c g4");
    const auto past = tiff_with(fixtures::encode_strip_tiff(10000, 15001, 1, 1, 0, false, digit_row), "-c g4");
    collecting_sink refusing;
    refusing.fail_after = 0;
    EXPECT_NE(write_ps_page(at_bound, {}, page_format::compact, refusing), page_result::bad_image);
    collecting_sink sink;
    EXPECT_EQ(write_ps_page(past, {}, page_format::compact, sink), page_result::bad_image);
    EXPECT_EQ(last_image_fault().kind, image_fault_kind::too_large);
    EXPECT_TRUE(sink.text.empty());
}

TEST_F(Pages, CompactPagesPrintAsTheHexOnes)
{
    const int w = 150, h = 210;
    const auto photo = fixtures::photo(w, h);
    const auto jpeg = fixtures::encode_jpeg(photo, w, h, 3, 90);
    struct image {
        std::string what;
        std::vector<uint8_t> data;
        bool embedded;
    };
    const std::vector<image> images = {
        {"colour jpeg", jpeg, true},
        {"grey jpeg", fixtures::encode_jpeg(fixtures::pattern(w, h, 1), w, h, 1), true},
        {"cmyk jpeg", fixtures::encode_jpeg(fixtures::pattern(w, h, 4), w, h, 4), false},
        {"progressive jpeg", progressive(jpeg), false},
        {"tiff strips", tiff_with(fixtures::encode_tiff(photo, w, h, 3, false), "-r 9"), false},
        {"tiff tiles with alpha",
         tiff_with(fixtures::encode_tiff(fixtures::pattern(w, h, 4), w, h, 4, true), "-t -w 16 -l 32"),
         false},
    };
    // Rows LZW-compressed for a Level 2 printer, Flate-compressed with the
    // PNG Sub predictor for a Level 3 one.
    for (const auto &[level, rows_filter] : {std::pair{2, "/LZWDecode"}, std::pair{3, "/FlateDecode"}})
    for (const auto &im : images) {
        SCOPED_TRACE(im.what + ", level " + std::to_string(level));
        collecting_sink hex, compact;
        ASSERT_EQ(write_ps_page(im.data, {}, page_format::hex, hex), page_result::ok);
        ASSERT_EQ(write_ps_page(im.data, {}, page_format::compact, compact, level), page_result::ok);
        EXPECT_EQ(compact.text.find("/DCTDecode") != std::string::npos, im.embedded);
        EXPECT_EQ(compact.text.find(rows_filter) != std::string::npos, !im.embedded);
        EXPECT_LT(compact.text.size(), hex.text.size());
        if (im.embedded) {
            // The JPEG as it came.
            const size_t data = compact.text.find("} exec\n") + 7;
            EXPECT_EQ(ascii85_decode(compact.text.substr(data)), im.data);
            EXPECT_LT(compact.text.size(), im.data.size() * 13 / 10 + 1024);
        }
        // No line of the data can be read as a structure comment.
        for (size_t at = compact.text.find("\n%"); at != std::string::npos;
             at = compact.text.find("\n%", at + 1))
            ADD_FAILURE() << "a line beginning with %: " << compact.text.substr(at + 1, 20);
        expect_same_rendering(dir, hex.text, compact.text);
    }
}

// A JPEG with the APP0 (JFIF) segment taken out and an APP14 (Adobe)
// segment with `transform` put in after the SOI, or neither: the markers
// that say how a JPEG's colours are coded.
std::vector<uint8_t> with_markers(const std::vector<uint8_t> &jpeg, bool jfif, int adobe_transform)
{
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    if (adobe_transform >= 0) {
        const uint8_t app14[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0,
                                 static_cast<uint8_t>(adobe_transform)};
        out.insert(out.end(), std::begin(app14), std::end(app14));
    }
    size_t at = 2;
    if (jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        const size_t length = size_t{jpeg[4]} << 8 | jpeg[5];
        if (jfif)
            out.insert(out.end(), jpeg.begin() + 2, jpeg.begin() + 4 + static_cast<long>(length));
        at = 4 + length;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<long>(at), jpeg.end());
    return out;
}

// Every JPEG prints in the colours libjpeg gives it, in both formats: one
// whose markers say for certain how its colours are coded goes in as it is,
// told so; one whose markers disagree (JFIF says YCbCr, an Adobe transform
// 0 says RGB, and PostScript would believe the Adobe one) as decoded rows.
TEST_F(Pages, JpegColoursAsLibjpegDecodesThem)
{
    const int w = 64, h = 48;
    // Saturated red, green and blue bands over a photo, where a wrong colour
    // transform shows at once.
    auto rgb = fixtures::photo(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
            uint8_t *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = y < h / 3 ? 254 : 0;
            p[1] = y >= h / 3 && y < 2 * h / 3 ? 254 : 0;
            p[2] = y >= 2 * h / 3 ? 254 : 0;
        }
    const auto ycc = fixtures::encode_jpeg(rgb, w, h, fixtures::jpeg_coding{});
    struct variant {
        const char *what;
        std::vector<uint8_t> jpeg;
        bool embedded;
    };
    const std::vector<variant> variants = {
        {"JFIF, YCbCr 4:2:0", ycc, true},
        {"JFIF and Adobe transform 1", with_markers(ycc, true, 1), true},
        {"JFIF and Adobe transform 0", with_markers(ycc, true, 0), false},
        {"Adobe transform 1 alone", with_markers(ycc, false, 1), true},
        {"no marker", with_markers(ycc, false, -1), false},
        {"Adobe transform 0, RGB", fixtures::encode_jpeg(rgb, w, h, fixtures::jpeg_coding{1, 1, true, 0}), true},
        {"JFIF, 4:4:4", fixtures::encode_jpeg(rgb, w, h, fixtures::jpeg_coding{1, 1, false, 0}), true},
        {"JFIF, 4:2:2", fixtures::encode_jpeg(rgb, w, h, fixtures::jpeg_coding{2, 1, false, 0}), true},
        {"JFIF, 4:2:0, restart every MCU", fixtures::encode_jpeg(rgb, w, h, fixtures::jpeg_coding{2, 2, false, 1}),
         true},
        {"grey", fixtures::encode_jpeg(fixtures::pattern(w, h, 1), w, h, 1), true},
        {"CMYK, Adobe transform 0", fixtures::encode_jpeg(fixtures::pattern(w, h, 4), w, h, 4), false},
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(v.what);
        collecting_sink hex, compact;
        ASSERT_EQ(write_ps_page(v.jpeg, {}, page_format::hex, hex), page_result::ok);
        ASSERT_EQ(write_ps_page(v.jpeg, {}, page_format::compact, compact), page_result::ok);
        EXPECT_EQ(compact.text.find("/DCTDecode") != std::string::npos, v.embedded);
        expect_same_rendering(dir, hex.text, compact.text);
    }
    // An Adobe transform that three components cannot have is damage (libjpeg
    // warns of it): the page fails in both formats.
    for (auto format : {page_format::hex, page_format::compact}) {
        collecting_sink sink;
        EXPECT_EQ(write_ps_page(with_markers(ycc, false, 2), {}, format, sink), page_result::bad_image);
    }
    // The red band's middle, rendered from the hex page of the JPEG whose
    // markers disagree, is red.
    collecting_sink hex;
    ASSERT_EQ(write_ps_page(with_markers(ycc, true, 0), {}, page_format::hex, hex), page_result::ok);
    int rw = 0, rh = 0;
    const auto red = render(dir, hex.text, rw, rh);
    const uint8_t *mid = &red[(static_cast<size_t>(rh) / 6 * rw + rw / 4) * 3];
    EXPECT_GT(mid[0], 200);
    EXPECT_LT(mid[1], 60);
    EXPECT_LT(mid[2], 60);
}

// PostScript's LZWDecode as it reads by default: codes of 9 to 12 bits,
// most significant bit first, the width growing one code early.
std::vector<uint8_t> lzw_decode(const std::vector<uint8_t> &in, bool &ended)
{
    std::vector<std::vector<uint8_t>> table;
    auto reset = [&] {
        table.assign(258, {});
        for (int i = 0; i < 256; ++i)
            table[static_cast<size_t>(i)] = {static_cast<uint8_t>(i)};
    };
    reset();
    std::vector<uint8_t> out;
    unsigned width = 9;
    int prev = -1;
    ended = false;
    for (uint64_t bit = 0; bit + width <= uint64_t{in.size()} * 8;) {
        unsigned code = 0;
        for (unsigned i = 0; i < width; ++i, ++bit)
            code = code << 1 | ((in[bit / 8] >> (7 - bit % 8)) & 1);
        if (code == 256) {
            reset();
            width = 9;
            prev = -1;
            continue;
        }
        if (code == 257) {
            ended = true;
            break;
        }
        std::vector<uint8_t> entry;
        if (prev < 0) {
            if (code > 255)
                break;
            entry = table[code];
        } else {
            if (code > table.size())
                break;
            const std::vector<uint8_t> &before = table[static_cast<size_t>(prev)];
            entry = code < table.size() ? table[code] : before;
            std::vector<uint8_t> added = before;
            added.push_back(entry[0]);
            if (code == table.size())
                entry = added;
            table.push_back(added);
        }
        out.insert(out.end(), entry.begin(), entry.end());
        prev = static_cast<int>(code);
        if (table.size() + 1 == (size_t{1} << width) && width < 12)
            ++width;
    }
    return out;
}

// Rows compressed a band at a time on several threads are one stream: for a
// Level 3 printer one zlib stream, its checksum right, which inflated, the
// Sub predictor undone, gives the decoded rows; for a Level 2 one LZW codes
// that give them, their end code last. So whether the page is one band or
// many.
TEST_F(Pages, BandedRowsMakeOneStream)
{
    struct image {
        const char *what;
        int w, h;
        const char *layout;
    };
    // Pages of a megabyte of rows and more go in bands.
    for (const image &im : {image{"one band", 64, 20, "-r 64"}, image{"bands of strips", 641, 600, "-r 7"},
                            image{"bands of rows", 641, 600, "-r 16"}}) {
        SCOPED_TRACE(im.what);
        const auto tiff = tiff_with(fixtures::encode_tiff(fixtures::photo(im.w, im.h), im.w, im.h, 3, false), im.layout);
        int w = 0, h = 0;
        std::unique_ptr<uint8_t, free_deleter> rgb(image_to_rgb(tiff.data(), tiff.size(), &w, &h));
        ASSERT_TRUE(rgb);
        const size_t row = static_cast<size_t>(w) * 3;
        auto data_of = [&](int level) {
            collecting_sink compact;
            EXPECT_EQ(write_ps_page(tiff, {}, page_format::compact, compact, level), page_result::ok);
            const size_t data = compact.text.find("} exec\n");
            EXPECT_NE(data, std::string::npos);
            return ascii85_decode(compact.text.substr(data + 7));
        };

        const auto deflated = data_of(3);
        std::vector<uint8_t> rows(static_cast<size_t>(h) * (row + 1));
        uLongf length = static_cast<uLongf>(rows.size());
        ASSERT_EQ(uncompress(rows.data(), &length, deflated.data(), static_cast<uLong>(deflated.size())), Z_OK);
        ASSERT_EQ(length, rows.size());
        std::vector<uint8_t> undone(row * static_cast<size_t>(h));
        for (int y = 0; y < h; ++y) {
            const uint8_t *in = rows.data() + static_cast<size_t>(y) * (row + 1);
            uint8_t *out = undone.data() + static_cast<size_t>(y) * row;
            ASSERT_EQ(in[0], 1) << "row " << y;
            for (size_t i = 0; i < row; ++i)
                out[i] = static_cast<uint8_t>(in[1 + i] + (i >= 3 ? out[i - 3] : 0));
        }
        EXPECT_EQ(std::memcmp(undone.data(), rgb.get(), undone.size()), 0);

        bool ended = false;
        const auto unpacked = lzw_decode(data_of(2), ended);
        EXPECT_TRUE(ended);
        ASSERT_EQ(unpacked.size(), row * static_cast<size_t>(h));
        EXPECT_EQ(std::memcmp(unpacked.data(), rgb.get(), unpacked.size()), 0);
        // And they print as the hex page does.
        if (h > 20) {
            collecting_sink hex, lzw, flate;
            ASSERT_EQ(write_ps_page(tiff, {}, page_format::hex, hex), page_result::ok);
            ASSERT_EQ(write_ps_page(tiff, {}, page_format::compact, lzw, 2), page_result::ok);
            ASSERT_EQ(write_ps_page(tiff, {}, page_format::compact, flate, 3), page_result::ok);
            expect_same_rendering(dir, hex.text, lzw.text);
            expect_same_rendering(dir, hex.text, flate.text);
        }
    }
}

// A sink that refuses a piece (CUPS gone mid-page) ends a banded page
// there, whichever piece it is: the bands still in flight are waited for
// once, never again.
TEST_F(Pages, RefusedTextEndsABandedPageWherever)
{
    const int w = 641, h = 600;
    const auto tiff = tiff_with(fixtures::encode_tiff(fixtures::photo(w, h), w, h, 3, false), "-r 16");
    for (int level : {2, 3}) {
        collecting_sink whole;
        ASSERT_EQ(write_ps_page(tiff, {}, page_format::compact, whole, level), page_result::ok);
        ASSERT_GT(whole.pieces.size(), 4u);
        for (size_t fail = 0; fail < whole.pieces.size(); ++fail) {
            collecting_sink refusing;
            refusing.fail_after = fail;
            EXPECT_EQ(write_ps_page(tiff, {}, page_format::compact, refusing, level), page_result::write_failed)
                << "level " << level << ", refused at piece " << fail;
            EXPECT_EQ(refusing.pieces.size(), fail);
        }
    }
}

} // namespace

namespace {

// A bilevel test sheet, a bit a pixel, 1 for black (as a fax is stored with
// white is zero): text-like blocks, a diagonal line and a border.
void sheet_row(int y, std::vector<uint8_t> &out)
{
    std::fill(out.begin(), out.end(), 0);
    const int w = static_cast<int>(out.size()) * 8;
    for (int x = 0; x < w; ++x) {
        const bool block = (x / 9 + y / 13) % 3 == 0 && (y % 13) < 9;
        const bool line = std::abs(x - y * 2 / 3) < 2;
        const bool border = x < 3 || y < 3 || x >= w - 11;
        if (block || line || border)
            out[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
}

// A TIFF with its second strip's (or its only one's) byte count halved in
// its directory: a strip cut short. Little-endian TIFFs of one directory,
// as tiffcp writes here.
std::vector<uint8_t> with_strip_cut(std::vector<uint8_t> tiff)
{
    auto u16 = [&](size_t at) { return uint32_t{tiff[at]} | uint32_t{tiff[at + 1]} << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    for (uint32_t e = 0, n = u16(ifd); e < n; ++e) {
        const size_t entry = ifd + 2 + 12 * e;
        if (u16(entry) != 279 && u16(entry) != 325) // strips' or tiles' byte counts
            continue;
        const uint32_t type = u16(entry + 2), count = u32(entry + 4);
        const uint32_t index = count > 1 ? 1 : 0;
        const size_t size = type == 3 ? 2 : 4;
        const size_t values = count * size <= 4 ? entry + 8 : u32(entry + 8);
        const size_t at = values + index * size;
        const uint32_t cut = (size == 2 ? u16(at) : u32(at)) / 2;
        for (size_t b = 0; b < size; ++b)
            tiff[at + b] = static_cast<uint8_t>(cut >> (8 * b));
        return tiff;
    }
    ADD_FAILURE() << "no strip byte counts";
    return tiff;
}

// A TIFF whose every strip claims the bytes from its start to the file's
// end: each still decodes, as its rows come first, but the strips' bytes
// add up to many times the file.
std::vector<uint8_t> with_strips_claiming_the_rest(std::vector<uint8_t> tiff)
{
    auto u16 = [&](size_t at) { return uint32_t{tiff[at]} | uint32_t{tiff[at + 1]} << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto values = [&](uint32_t tag, size_t &at, size_t &size, uint32_t &count) {
        const size_t ifd = u32(4);
        for (uint32_t e = 0, n = u16(ifd); e < n; ++e) {
            const size_t entry = ifd + 2 + 12 * e;
            if (u16(entry) != tag)
                continue;
            size = u16(entry + 2) == 3 ? 2 : 4;
            count = u32(entry + 4);
            at = count * size <= 4 ? entry + 8 : u32(entry + 8);
            return true;
        }
        return false;
    };
    size_t offsets = 0, offset_size = 0, counts = 0, count_size = 0;
    uint32_t strips = 0, again = 0;
    EXPECT_TRUE(values(273, offsets, offset_size, strips) && values(279, counts, count_size, again));
    for (uint32_t i = 0; i < strips; ++i) {
        const size_t o = offsets + i * offset_size, c = counts + i * count_size;
        const uint32_t rest = static_cast<uint32_t>(tiff.size()) - (offset_size == 2 ? u16(o) : u32(o));
        EXPECT_LT(rest, count_size == 2 ? 0x10000u : 0xFFFFFFFFu);
        for (size_t b = 0; b < count_size; ++b)
            tiff[c + b] = static_cast<uint8_t>(rest >> (8 * b));
    }
    return tiff;
}

// Renders a page's text at 72 dpi, so that an image of 595 x 842 pixels
// falls pixel for pixel on the device's.
std::vector<uint8_t> render_at_72(const std::string &dir, const std::string &page_text)
{
    const std::string ps = dir + "/page72.ps", ppm = dir + "/page72.ppm";
    std::ofstream(ps, std::ios::binary) << ps_document_header() << ps_page_comment(1) << page_text
                                        << ps_document_trailer(1);
    EXPECT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 "
                           "-dDEVICEWIDTHPOINTS=595 -dDEVICEHEIGHTPOINTS=842 -dFIXEDMEDIA "
                           "-sOutputFile=" + ppm + " " + ps + " 2>" + dir + "/gs.err")
                              .c_str()),
              0)
        << [&] {
               const auto err = read_bytes(dir + "/gs.err");
               return std::string(err.begin(), err.end());
           }();
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    EXPECT_TRUE(fixtures::read_ppm(ppm, rgb, w, h));
    EXPECT_EQ(w, 595);
    EXPECT_EQ(h, 842);
    return rgb;
}

} // namespace

// TIFF pages whose strips PostScript reads go in as they came, each strip
// an image of its own rows in its own filter: rendered, each is the page
// its decoded rows make, pixel for pixel; pages it cannot read go as
// decoded rows, and a strip cut short fails the page whichever way it goes.
TEST_F(Pages, TiffStripsPrintAsTheirDecodedRows)
{
    const int w = 595, h = 842;
    const auto rgb = fixtures::encode_tiff(fixtures::photo(w, h), w, h, 3, false);
    const auto grey = tiff_with(fixtures::encode_strip_tiff(w, h, 1, 8, 1, false, [](int y, std::vector<uint8_t> &out) {
                                    for (size_t x = 0; x < out.size(); ++x)
                                        out[x] = static_cast<uint8_t>((x * 3 + static_cast<size_t>(y)) % 251);
                                }),
                                "-r 100000");
    const auto white_is_zero = fixtures::encode_strip_tiff(w, h, 1, 1, 0, false, sheet_row);
    const auto black_is_zero = fixtures::encode_strip_tiff(w, h, 1, 1, 1, false, sheet_row);
    struct row {
        const char *what;
        const std::vector<uint8_t> *source;
        const char *options;
        int level;
        const char *filter; // in the page when its strips go as they came; null: decoded rows
    };
    const row rows[] = {
        {"RGB LZW", &rgb, "-c lzw -r 16", 2, "/LZWDecode"},
        {"RGB LZW, one strip", &rgb, "-c lzw -r 100000", 0, "/LZWDecode"},
        {"RGB LZW with predictor", &rgb, "-c lzw:2 -r 16", 3, "/Predictor 2 /Colors 3"},
        {"RGB LZW with predictor, Level 2", &rgb, "-c lzw:2 -r 16", 2, nullptr},
        {"RGB Deflate", &rgb, "-c zip -r 37", 3, "/FlateDecode"},
        {"RGB Deflate with predictor", &rgb, "-c zip:2 -r 8", 3, "/Predictor 2 /Colors 3"},
        {"RGB Deflate, Level 2", &rgb, "-c zip -r 37", 2, nullptr},
        {"RGB PackBits", &rgb, "-c packbits -r 5", 2, "/RunLengthDecode"},
        {"RGB uncompressed", &rgb, "-r 16", 3, nullptr},
        {"RGB tiles", &rgb, "-c lzw -t -w 64 -l 64", 2, nullptr},
        {"grey LZW", &grey, "-c lzw -r 30", 2, "/LZWDecode"},
        {"grey Deflate with predictor", &grey, "-c zip:2 -r 30", 3, "/Predictor 2 /Colors 1"},
        {"grey PackBits, one strip", &grey, "-c packbits", 2, "/RunLengthDecode"},
        {"bilevel LZW, white is zero", &white_is_zero, "-c lzw -r 64", 2, "/LZWDecode"},
        {"bilevel LZW, black is zero", &black_is_zero, "-c lzw -r 64", 2, "/LZWDecode"},
        {"bilevel PackBits", &white_is_zero, "-c packbits -r 50", 2, "/RunLengthDecode"},
        {"Group 3 1-D", &white_is_zero, "-c g3:1d -r 128", 2, "/K 0 >> /CCITTFaxDecode"},
        {"Group 3 1-D, fill bits", &white_is_zero, "-c g3:1d:fill -r 128", 2, "/K 0 >> /CCITTFaxDecode"},
        {"Group 3 2-D", &white_is_zero, "-c g3:2d -r 100", 2, "/K 1 >> /CCITTFaxDecode"},
        {"Group 3 2-D, fill bits", &white_is_zero, "-c g3:2d:fill -r 100", 2, "/K 1 >> /CCITTFaxDecode"},
        {"Group 4", &white_is_zero, "-c g4 -r 300", 2, "/K -1 >> /CCITTFaxDecode"},
        {"Group 4, one strip", &white_is_zero, "-c g4", 2, "/K -1 >> /CCITTFaxDecode"},
        {"Group 4, black is zero", &black_is_zero, "-c g4", 2, "/K -1 >> /CCITTFaxDecode"},
        {"bilevel uncompressed", &white_is_zero, "-r 100", 2, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + " (" + r.options + ", level " + std::to_string(r.level) + ")");
        const auto tiff = tiff_with(*r.source, r.options);
        collecting_sink decoded, compact;
        ASSERT_EQ(write_ps_page(tiff, {}, page_format::hex, decoded), page_result::ok);
        ASSERT_EQ(write_ps_page(tiff, {}, page_format::compact, compact, r.level), page_result::ok);
        const bool as_strips = compact.text.find("/s {") != std::string::npos;
        EXPECT_EQ(as_strips, r.filter != nullptr);
        if (r.filter) {
            EXPECT_NE(compact.text.find(r.filter), std::string::npos) << compact.text.substr(0, 600);
        }
        const auto want = render_at_72(dir, decoded.text), got = render_at_72(dir, compact.text);
        ASSERT_EQ(want.size(), got.size());
        size_t differing = 0;
        for (size_t i = 0; i < want.size(); ++i)
            differing += want[i] != got[i];
        EXPECT_EQ(differing, 0u) << "values differing, of " << want.size();

        // A strip cut short: the page fails as damaged.
        collecting_sink cut;
        const auto damaged = with_strip_cut(tiff);
        EXPECT_EQ(write_ps_page(damaged, {}, page_format::compact, cut, r.level), page_result::bad_image);
        EXPECT_EQ(last_image_fault().kind, image_fault_kind::damaged) << last_image_fault().text;
    }
}

// Strips that claim more bytes, all told, than the file holds go as
// decoded rows: the document stays the size of the page, not of the claims.
TEST_F(Pages, StripsClaimingMoreThanTheFileGoAsDecodedRows)
{
    const int w = 64, h = 48;
    const auto tiff = tiff_with(fixtures::encode_tiff(fixtures::photo(w, h), w, h, 3, false), "-c lzw -r 4");
    const auto claiming = with_strips_claiming_the_rest(tiff);
    collecting_sink as_is, claimed, decoded;
    ASSERT_EQ(write_ps_page(tiff, {}, page_format::compact, as_is, 2), page_result::ok);
    EXPECT_NE(as_is.text.find("/s {"), std::string::npos) << "the page as it came goes as its strips";
    ASSERT_EQ(write_ps_page(claiming, {}, page_format::compact, claimed, 2), page_result::ok);
    EXPECT_EQ(claimed.text.find("/s {"), std::string::npos);
    EXPECT_LT(claimed.text.size(), 2 * claiming.size()) << "twelve strips each of most of the file";
    ASSERT_EQ(write_ps_page(claiming, {}, page_format::hex, decoded), page_result::ok);
    expect_same_rendering(dir, decoded.text, claimed.text);
}

// A page's helper threads come only from cores that are free: a fair share
// of the idle ones for each task ready to run, none on a machine whose
// cores are all busy, and never more than the process's cores in all.
TEST(HelperThreads, OnlyWhileCoresAreFree)
{
    const struct {
        unsigned cores, running, share;
    } shares[] = {
        {15, 1, 14}, {15, 2, 6}, {15, 5, 2}, {15, 7, 1}, {15, 8, 0}, {15, 15, 0}, {15, 16, 0},
        {1, 1, 0},   {16, 0, 15},
    };
    for (const auto &s : shares)
        EXPECT_EQ(fair_helper_share(s.cores, s.running), s.share) << s.cores << " cores, " << s.running << " running";

    // Every core busy: no helper.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<bool> spin{true};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < cores; ++i)
        busy.emplace_back([&] {
            while (spin.load(std::memory_order_relaxed)) {
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        helper_threads none(7);
        EXPECT_EQ(none.count(), 0u);
    }
    spin = false;
    for (auto &t : busy)
        t.join();

    // Leases held at once stay under the cores, whatever the load.
    helper_threads first(cores), second(cores);
    EXPECT_LE(first.count() + second.count(), cores - 1);
}
