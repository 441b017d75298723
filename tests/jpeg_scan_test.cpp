// The threaded check of a JPEG's scan against libjpeg: it vouches for the
// streams libjpeg decodes clean, in any number of pieces, and never for one
// libjpeg finds damaged.
#include "image.h"
#include "images.h"
#include "jpeg-scan.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class JpegScan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(log_init(plgr), 0);
        ASSERT_EQ(ljpeg_open(plgr), 0);
    }
};

// libjpeg's verdict: every row decoded with no warning.
bool libjpeg_clean(const std::vector<uint8_t> &jpeg)
{
    auto reader = open_image(jpeg);
    if (!reader)
        return false;
    std::vector<uint8_t> rows(static_cast<size_t>(reader->width()) * 3 * 64);
    for (int row = 0; row < reader->height();) {
        const int n = reader->read_rows(rows.data(), 64);
        if (n <= 0)
            return false;
        row += n;
    }
    return reader->finish();
}

// Where the scan's data begins: behind the SOS segment.
size_t scan_start(const std::vector<uint8_t> &jpeg)
{
    for (size_t i = 2; i + 3 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            return i + 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
    return 0;
}

TEST_F(JpegScan, WholeStreamsAreVouchedForInAnyNumberOfPieces)
{
    struct stream {
        const char *what;
        int width, height;
        fixtures::jpeg_coding coding;
        int components; // 3: a photo; 1 and 4: the test pattern; 0: white
    };
    const stream streams[] = {
        {"4:2:0", 640, 480, {2, 2, false, 0}, 3},
        {"4:2:0, sizes not a whole MCU", 641, 479, {2, 2, false, 0}, 3},
        {"4:4:4", 333, 517, {1, 1, false, 0}, 3},
        {"4:2:2", 500, 300, {2, 1, false, 0}, 3},
        {"4:4:0", 300, 500, {1, 2, false, 0}, 3},
        {"RGB, Adobe transform 0", 400, 300, {1, 1, true, 0}, 3},
        {"grey", 513, 385, {}, 1},
        {"CMYK", 300, 200, {}, 4},
        {"one pixel", 1, 1, {2, 2, false, 0}, 3},
        // Blank blocks of a few bits each, the last one among them.
        {"white", 800, 600, {2, 2, false, 0}, 0},
    };
    for (const stream &s : streams) {
        SCOPED_TRACE(s.what);
        const auto jpeg =
            s.components == 3   ? fixtures::encode_jpeg(fixtures::photo(s.width, s.height), s.width, s.height, s.coding)
            : s.components == 0 ? fixtures::encode_jpeg(std::vector<uint8_t>(size_t{3} * s.width * s.height, 255),
                                                        s.width, s.height, s.coding)
                                : fixtures::encode_jpeg(fixtures::pattern(s.width, s.height, s.components), s.width,
                                                        s.height, s.components);
        ASSERT_TRUE(libjpeg_clean(jpeg));
        for (unsigned pieces : {0u, 1u, 2u, 3u, 5u, 8u}) {
            SCOPED_TRACE(pieces);
            EXPECT_EQ(check_jpeg_scan(jpeg, pieces), scan_verdict::whole);
        }
    }
}

TEST_F(JpegScan, NeverVouchesForWhatLibjpegFindsDamaged)
{
    const int w = 720, h = 960;
    const auto jpeg = fixtures::encode_jpeg(fixtures::photo(w, h), w, h, fixtures::jpeg_coding{});
    const size_t start = scan_start(jpeg), end = jpeg.size() - 2;
    ASSERT_GT(start, 0u);
    ASSERT_GT(end - start, 8u * 1024);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    auto with_end = [](std::vector<uint8_t> v) {
        v.push_back(0xFF);
        v.push_back(0xD9);
        return v;
    };
    // Cut short, with and without the end marker after the cut, in every
    // piece and just before the end.
    for (size_t cut : {start + 1, start + (end - start) / 3, start + (end - start) / 2, end - 40, end - 1}) {
        std::vector<uint8_t> v(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
        damaged.emplace_back("cut at " + std::to_string(cut), v);
        damaged.emplace_back("cut at " + std::to_string(cut) + ", end marker", with_end(v));
    }
    // Bytes changed all through the scan.
    for (size_t i = 0; i < 150; ++i) {
        const size_t at = start + (end - start) * i / 150;
        for (uint8_t x : {0x01, 0x10, 0x80, 0xFF}) {
            auto v = jpeg;
            v[at] ^= x;
            damaged.emplace_back("byte " + std::to_string(at) + " ^ " + std::to_string(x), v);
        }
    }
    // Bytes taken out or put in, and data after the last block.
    for (size_t at : {start + 100, start + (end - start) / 2, end - 10}) {
        auto gone = jpeg;
        gone.erase(gone.begin() + static_cast<long>(at), gone.begin() + static_cast<long>(at) + 3);
        damaged.emplace_back("3 bytes out at " + std::to_string(at), gone);
        auto more = jpeg;
        more.insert(more.begin() + static_cast<long>(at), {0x12, 0x34, 0x56});
        damaged.emplace_back("3 bytes in at " + std::to_string(at), more);
    }
    // A blank page, whose pieces a true decode must read itself: a wrong
    // reading of a run of blank blocks can keep itself going to the end.
    const auto white = fixtures::encode_jpeg(std::vector<uint8_t>(size_t{3} * 800 * 600, 255), 800, 600,
                                             fixtures::jpeg_coding{});
    const size_t white_start = scan_start(white), white_end = white.size() - 2;
    ASSERT_GT(white_start, 0u);
    for (size_t cut : {white_start + (white_end - white_start) / 2, white_end - 1}) {
        const std::vector<uint8_t> v(white.begin(), white.begin() + static_cast<long>(cut));
        damaged.emplace_back("blank, cut at " + std::to_string(cut) + ", end marker", with_end(v));
    }
    // Data after the last block, of either page, short and long (as long
    // as the scan itself: whole pieces of it): never vouched for, whatever
    // libjpeg makes of it.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> trailing;
    for (const auto *page : {&jpeg, &white})
        for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{700}, page->size()}) {
            auto v = *page;
            std::vector<uint8_t> extra(n);
            for (size_t i = 0; i < n; ++i)
                extra[i] = static_cast<uint8_t>(i * 37 % 255);
            v.insert(v.end() - 2, extra.begin(), extra.end());
            trailing.emplace_back(std::string(page == &white ? "blank, " : "") + std::to_string(n) +
                                      " bytes before the end marker",
                                  v);
        }
    for (const auto &[what, v] : trailing)
        for (unsigned pieces : {1u, 2u, 3u, 4u, 5u, 8u})
            EXPECT_NE(check_jpeg_scan(v, pieces), scan_verdict::whole) << what << ", " << pieces << " pieces";

    size_t refused = 0;
    for (const auto &[what, v] : damaged) {
        SCOPED_TRACE(what);
        const bool clean = libjpeg_clean(v);
        for (unsigned pieces : {1u, 2u, 3u, 4u, 5u, 8u}) {
            const scan_verdict verdict = check_jpeg_scan(v, pieces);
            if (verdict == scan_verdict::whole) {
                EXPECT_TRUE(clean) << pieces << " pieces";
            }
        }
        refused += clean ? 0 : 1;
    }
    // Many of these are damage to libjpeg (a changed byte is often only
    // other pixels).
    EXPECT_GT(refused, 50u);
}

// Streams it does not read leave the verdict to libjpeg, which prints them.
TEST_F(JpegScan, OtherStreamsAreLeftToLibjpeg)
{
    const int w = 320, h = 240;
    const auto photo = fixtures::photo(w, h);
    const auto plain = fixtures::encode_jpeg(photo, w, h, fixtures::jpeg_coding{});
    auto comment_after = plain;
    comment_after.insert(comment_after.end() - 2, {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'});
    auto no_end = plain;
    no_end.resize(no_end.size() - 2);
    auto bytes_after = plain;
    bytes_after.insert(bytes_after.end() - 2, {0x00, 0x00});
    auto white = fixtures::encode_jpeg(std::vector<uint8_t>(size_t{3} * 800 * 600, 255), 800, 600,
                                       fixtures::jpeg_coding{});
    white.insert(white.end() - 2, {0x00, 0x00});
    const std::pair<const char *, std::vector<uint8_t>> others[] = {
        {"restart interval", fixtures::encode_jpeg(photo, w, h, fixtures::jpeg_coding{2, 2, false, 4})},
        {"a comment between the scan and its end", comment_after},
        {"no end marker", no_end},
        // libjpeg may have read these ahead with the last block's bits and
        // say nothing; they are not the image's, whatever it says.
        {"bytes after the last block", bytes_after},
        {"blank, bytes after the last block", white},
    };
    for (const auto &[what, v] : others) {
        SCOPED_TRACE(what);
        EXPECT_EQ(check_jpeg_scan(v, 4), scan_verdict::unsure);
    }
}

// Headers libjpeg refuses before any row are never vouched for, whole as
// their scans are.
TEST_F(JpegScan, HeadersLibjpegRefusesAreNeverVouchedFor)
{
    const int w = 320, h = 240;
    const auto jpeg = fixtures::encode_jpeg(fixtures::photo(w, h), w, h, fixtures::jpeg_coding{});
    ASSERT_EQ(check_jpeg_scan(jpeg, 4), scan_verdict::whole);
    // The layout libjpeg writes: SOI, APP0 (JFIF, 18 bytes), then the DQT
    // segments (FF DB, a length of 67: one table each) and the frame.
    ASSERT_EQ(jpeg[20], 0xFF);
    ASSERT_EQ(jpeg[21], 0xDB);
    ASSERT_EQ(jpeg[22], 0x00);
    ASSERT_EQ(jpeg[23], 0x43);
    ASSERT_EQ(jpeg[24], 0x00); // 8-bit, table 0
    ASSERT_EQ(jpeg[90], 0xDB);
    ASSERT_EQ(jpeg[93], 0x01); // 8-bit, table 1
    // The frame: precision at 162, height, width at 165, then three
    // components of an id, a sampling and a table each.
    ASSERT_EQ(jpeg[159], 0xC0);
    ASSERT_EQ(jpeg[165], 0x01);
    ASSERT_EQ(jpeg[166], 0x40);
    ASSERT_EQ(jpeg[167], 3);
    ASSERT_EQ(jpeg[170], 0x00);
    auto changed = [&](size_t at, uint8_t value) {
        auto v = jpeg;
        v[at] = value;
        return v;
    };
    auto inserted = [&](size_t at, std::vector<uint8_t> bytes) {
        auto v = jpeg;
        v.insert(v.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
        return v;
    };
    const std::pair<const char *, std::vector<uint8_t>> refused[] = {
        {"table index 4", changed(24, 0x04)},
        {"table precision 2", changed(24, 0x20)},
        {"16-bit table in a segment of 8-bit length", changed(24, 0x10)},
        {"the first component's table never defined", changed(170, 0x03)},
        // 65500 is libjpeg's largest dimension: 65501 wide.
        {"65501 pixels wide", [&] {
             auto v = changed(165, 0xFF);
             v[166] = 0xDD;
             return v;
         }()},
        {"a second SOI", inserted(20, {0xFF, 0xD8})},
        {"a marker libjpeg does not know", inserted(20, {0xFF, 0xF0, 0x00, 0x02})},
    };
    for (const auto &[what, v] : refused) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(libjpeg_clean(v));
        EXPECT_EQ(check_jpeg_scan(v, 4), scan_verdict::unsure);
    }
    // At the bound itself: 65500 wide is vouched for.
    const auto widest = fixtures::encode_jpeg(fixtures::photo(65500, 16), 65500, 16, fixtures::jpeg_coding{});
    EXPECT_TRUE(libjpeg_clean(widest));
    EXPECT_EQ(check_jpeg_scan(widest, 4), scan_verdict::whole);
}

// A stream the check vouches for still fails its page where libjpeg
// warned of its header, as a decode fails it.
TEST_F(JpegScan, HeaderLibjpegWarnsOfFailsThePage)
{
    const int w = 320, h = 240;
    auto jpeg = fixtures::encode_jpeg(fixtures::photo(w, h), w, h, fixtures::jpeg_coding{});
    // SOI, APP0 and its length, "JFIF\0", then the major version: 1.
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(&jpeg[6]), 5), std::string("JFIF\0", 5));
    ASSERT_EQ(jpeg[11], 1);
    jpeg[11] = 2;
    EXPECT_EQ(check_jpeg_scan(jpeg, 4), scan_verdict::whole);
    struct null_sink final : page_sink {
        bool write(const char *, size_t) override { return true; }
    } sink;
    EXPECT_EQ(write_ps_page(jpeg, {}, page_format::compact, sink), page_result::bad_image);
    EXPECT_EQ(write_ps_page(jpeg, {}, page_format::hex, sink), page_result::bad_image);
}

} // namespace
