// Page decoding through the real libjpeg and libtiff, and the PostScript page text.
#include "page.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "bounds.h"
#include "log.h"
#include "testing.h"
#include "tiff-wrapper.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using rgb_ptr = std::unique_ptr<uint8_t, free_deleter>;

struct decoded {
    rgb_ptr rgb;
    int width = -1, height = -1;
    std::vector<uint8_t> bytes() const
    {
        return {rgb.get(), rgb.get() + static_cast<size_t>(width) * height * 3};
    }
};

decoded decode(const std::vector<uint8_t> &data)
{
    decoded d;
    d.rgb.reset(image_to_rgb(data.data(), data.size(), &d.width, &d.height));
    return d;
}

std::string harness_read(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    std::string out;
    if (!f)
        return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

struct captured_log {
    std::string text;
};

void capture(int, const char *text, void *arg)
{
    static_cast<captured_log *>(arg)->text += text;
}

class Decoding : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(ltiff_open(plgr), 0);
        ASSERT_EQ(ljpeg_open(plgr), 0);
        ASSERT_EQ(ljpeg_version(), 62) << "fixtures are encoded with the 6.2 record";
    }
    void SetUp() override
    {
        ASSERT_EQ(log_init(plgr), 0);
        log_set_format(plgr, "%v: %F: %m%n");
        log_set_level(plgr, LEVEL_DEBUG);
        log_set_sink(plgr, capture, &log);
    }
    void TearDown() override
    {
        log_set_sink(plgr, nullptr, nullptr);
        image_use_own_jpeg_source(false);
    }
    captured_log log;
};

TEST_F(Decoding, TypeRecognition)
{
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    const std::vector<std::vector<uint8_t>> refused = {
        {0xFF}, {'I', 'I', '*'}, {png, png + sizeof png}, {}, {'M', 'M', 0, 43}};
    for (const auto &input : refused) {
        log.text.clear();
        EXPECT_FALSE(decode(input).rgb);
        EXPECT_NE(log.text.find("E: image_to_rgb: unknown type\n"), std::string::npos);
    }
    // FF D8 alone goes to the JPEG decoder, which fails cleanly.
    log.text.clear();
    EXPECT_FALSE(decode({0xFF, 0xD8}).rgb);
    EXPECT_EQ(log.text.find("unknown type"), std::string::npos);
    EXPECT_NE(log.text.find("libjpeg: "), std::string::npos) << log.text;
}

TEST_F(Decoding, ColourJpegMatchesLibjpegTurboDecoder)
{
    const int w = 17, h = 9; // odd sizes: rows end mid-block
    auto jpeg = fixtures::encode_jpeg(fixtures::pattern(w, h, 3), w, h, 3);
    char dir[] = "/tmp/jpegXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/in.jpg", out = std::string(dir) + "/out.ppm";
    fixtures::write_file(in, jpeg);
    ASSERT_EQ(std::system(("djpeg -ppm -outfile " + out + " " + in).c_str()), 0);
    std::vector<uint8_t> expected;
    int ew = 0, eh = 0;
    ASSERT_TRUE(fixtures::read_ppm(out, expected, ew, eh));

    for (bool own_source : {false, true}) {
        SCOPED_TRACE(own_source ? "own memory source" : "library memory source");
        image_use_own_jpeg_source(own_source);
        auto d = decode(jpeg);
        ASSERT_TRUE(d.rgb);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.bytes(), expected);
    }
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
}

// A progressive JPEG is a series of scans, each a pass over the whole
// image; one of thousands of scans is refused at the scan bound, early.
TEST_F(Decoding, JpegOfTooManyScansIsRefused)
{
    const int w = 64, h = 64;
    auto baseline = fixtures::encode_jpeg(fixtures::pattern(w, h, 3), w, h, 3);
    char dir[] = "/tmp/scansXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in.jpg", out = std::string(dir) + "/prog.jpg";
    fixtures::write_file(in, baseline);
    ASSERT_EQ(std::system(("jpegtran -progressive -outfile " + out + " " + in).c_str()), 0);
    const std::string prog = harness_read(out);
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
    // Its last scan, from its SOS marker to the EOI, repeated.
    const size_t last_sos = prog.rfind("\xFF\xDA");
    ASSERT_NE(last_sos, std::string::npos);
    ASSERT_EQ(prog.substr(prog.size() - 2), "\xFF\xD9");
    const std::string scan = prog.substr(last_sos, prog.size() - 2 - last_sos);
    struct row {
        int extra_scans;
        bool refused_for_scans;
    };
    for (const row r : {row{20, false}, row{2000, true}}) {
        SCOPED_TRACE(r.extra_scans);
        std::string bomb = prog.substr(0, prog.size() - 2);
        for (int i = 0; i < r.extra_scans; ++i)
            bomb += scan;
        bomb += "\xFF\xD9";
        log.text.clear();
        std::vector<uint8_t> bytes(bomb.begin(), bomb.end());
        auto d = decode(bytes);
        // Repeated scans are damage in any case; only the bound stops the
        // decoder before it has been through all of them.
        EXPECT_FALSE(d.rgb);
        EXPECT_EQ(log.text.find("JPEG of more than 500 scans refused") != std::string::npos,
                  r.refused_for_scans)
            << log.text;
    }
}

TEST_F(Decoding, GreyAndCmykJpegsBecomeRgb)
{
    const int w = 5, h = 3;
    std::vector<uint8_t> grey(w * h);
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<uint8_t>(i * 16);
    auto g = decode(fixtures::encode_jpeg(grey, w, h, 1, 100));
    ASSERT_TRUE(g.rgb);
    ASSERT_EQ(g.width * g.height, w * h);
    auto gb = g.bytes();
    for (size_t i = 0; i < grey.size(); ++i) {
        EXPECT_EQ(gb[3 * i], gb[3 * i + 1]);
        EXPECT_EQ(gb[3 * i], gb[3 * i + 2]);
        EXPECT_NEAR(gb[3 * i], grey[i], 6);
    }

    // Stored CMYK is inverted (Adobe): 255 means no ink. Pure cyan ink is
    // C=0, M=255, Y=255, K=255 stored.
    std::vector<uint8_t> cmyk;
    for (int i = 0; i < w * h; ++i)
        cmyk.insert(cmyk.end(), {0, 255, 255, 255});
    auto c = decode(fixtures::encode_jpeg(cmyk, w, h, 4, 100));
    ASSERT_TRUE(c.rgb);
    ASSERT_EQ(c.width, w);
    ASSERT_EQ(c.height, h);
    auto cb = c.bytes();
    for (int i = 0; i < w * h; ++i) {
        EXPECT_LT(cb[3 * i], 10);     // no red
        EXPECT_GT(cb[3 * i + 1], 245); // green and blue: cyan
        EXPECT_GT(cb[3 * i + 2], 245);
    }
}

TEST_F(Decoding, TiffPixelsBothByteOrders)
{
    const int w = 3, h = 2;
    std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        log.text.clear();
        auto d = decode(fixtures::encode_tiff(rgb, w, h, 3, big));
        ASSERT_TRUE(d.rgb);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.bytes(), rgb); // top row first, red pixel first
        // Its line tells the page's facts, at debug; no empty line.
        EXPECT_EQ(log.text.find("tiff_to_rgb: \n"), std::string::npos);
        EXPECT_EQ(log.text.find("S: "), std::string::npos) << log.text;
    }
    // Alpha is dropped without blending: the raster's colour values stay.
    std::vector<uint8_t> rgba = {255, 0, 0, 255, 1, 2, 3, 128, 9, 8, 7, 0, 20, 25, 30, 30};
    auto a = decode(fixtures::encode_tiff(rgba, 2, 2, 4, false));
    ASSERT_TRUE(a.rgb);
    EXPECT_EQ(a.bytes(), (std::vector<uint8_t>{255, 0, 0, 1, 2, 3, 9, 8, 7, 20, 25, 30}));
}

TEST_F(Decoding, BadInputNeverEndsTheProcess)
{
    const int w = 64, h = 48;
    auto jpeg = fixtures::encode_jpeg(fixtures::pattern(w, h, 3), w, h, 3);
    auto tiff = fixtures::encode_tiff(fixtures::pattern(w, h, 3), w, h, 3, false);

    auto truncated_jpeg = std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    auto corrupt_jpeg = jpeg;
    for (size_t i = corrupt_jpeg.size() / 3; i < corrupt_jpeg.size() - 2; i += 7)
        corrupt_jpeg[i] = static_cast<uint8_t>(corrupt_jpeg[i] * 31 + 7);
    auto header_only = std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20);
    // A header claiming 65535 x 65535: the SOF0 marker's height and width.
    auto huge = jpeg;
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;
            break;
        }
    auto truncated_tiff = std::vector<uint8_t>(tiff.begin(), tiff.begin() + tiff.size() / 2);
    auto corrupt_tiff = tiff;
    for (size_t i = 10; i < 140; ++i)
        corrupt_tiff[i] ^= 0x5A;
    // Without the width tag: the first IFD entry renamed to an unknown tag.
    auto no_width = tiff;
    no_width[10] = 0xFE;
    no_width[11] = 0xFE;
    auto huge_tiff = fixtures::encode_tiff(std::vector<uint8_t>(12, 0), 100000, 100000, 3, false);

    struct row {
        const char *what;
        const std::vector<uint8_t> *data;
        bool may_recover; // the library may pad the stream and carry on
    };
    const row rows[] = {
        {"truncated jpeg", &truncated_jpeg, true}, {"corrupt jpeg", &corrupt_jpeg, true},
        {"jpeg header only", &header_only, false}, {"jpeg claims 65535 x 65535", &huge, false},
        {"truncated tiff", &truncated_tiff, true}, {"corrupt tiff", &corrupt_tiff, true},
        {"tiff without width", &no_width, false},  {"tiff of 10^10 pixels", &huge_tiff, false},
    };
    for (const auto &r : rows) {
        for (bool own_source : {false, true}) {
            image_use_own_jpeg_source(own_source);
            auto d = decode(*r.data);
            if (!r.may_recover) {
                EXPECT_FALSE(d.rgb) << r.what;
            } else if (d.rgb) {
                EXPECT_EQ(d.width, w) << r.what;
                EXPECT_EQ(d.height, h) << r.what;
                volatile uint8_t last = d.rgb.get()[static_cast<size_t>(w) * h * 3 - 1];
                (void)last;
            }
        }
    }
    EXPECT_FALSE(decode({}).rgb);
    // The process still decodes a good page.
    auto good = decode(jpeg);
    ASSERT_TRUE(good.rgb);
    EXPECT_EQ(good.width, w);
}

std::string ps_page(const std::vector<uint8_t> &rgb, int w, int h, const ps_page_area &area = {})
{
    char *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(generate_ps_page(&buf, &len, rgb.data(), w, h, area), 0);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

std::string ps_head(int w, int h)
{
    return "gsave\n0 0 translate\n595 842 scale\n" + std::to_string(w) + " " + std::to_string(h) +
           " 8\n[" + std::to_string(w) + " 0 0 -" + std::to_string(h) + " 0 " + std::to_string(h) +
           "]\n{currentfile 3 string readhexstring pop} bind\nfalse 3 colorimage\n";
}

TEST(PostScript, WorkedExampleAndLineBreaks)
{
    EXPECT_EQ(ps_page({255, 0, 0, 0, 0, 255}, 2, 1),
              "gsave\n0 0 translate\n595 842 scale\n2 1 8\n[2 0 0 -1 0 1]\n"
              "{currentfile 3 string readhexstring pop} bind\nfalse 3 colorimage\n"
              "FF00000000FF\n\nshowpage\ngrestore\n");
    EXPECT_EQ(ps_page({}, 0, 0), ps_head(0, 0) + "\nshowpage\ngrestore\n");

    // 32 pixels are one full line; byte 171 is "AB".
    std::vector<uint8_t> px32(96, 171);
    std::string line;
    for (int i = 0; i < 96; ++i)
        line += "AB";
    EXPECT_EQ(ps_page(px32, 32, 1), ps_head(32, 1) + line + "\n\nshowpage\ngrestore\n");

    std::vector<uint8_t> px33(99);
    for (size_t i = 0; i < px33.size(); ++i)
        px33[i] = static_cast<uint8_t>(i);
    std::string text = ps_page(px33, 33, 1);
    std::string data = text.substr(ps_head(33, 1).size());
    auto first_nl = data.find('\n');
    ASSERT_EQ(first_nl, 192u);
    EXPECT_EQ(data.substr(0, 4), "0001");
    EXPECT_EQ(data.substr(193), "606162\n\nshowpage\ngrestore\n");
}

TEST(PostScript, PageAreaIsThePaper)
{
    const std::string image = "2 1 8\n[2 0 0 -1 0 1]\n{currentfile 3 string readhexstring pop} "
                              "bind\nfalse 3 colorimage\nFF00000000FF\n\nshowpage\ngrestore\n";
    const std::vector<uint8_t> rgb{255, 0, 0, 0, 0, 255};
    EXPECT_EQ(ps_page(rgb, 2, 1, {612, 1008, false}), "gsave\n0 0 translate\n612 1008 scale\n" + image);
    // Landscape: turned a quarter to the left onto the portrait sheet.
    EXPECT_EQ(ps_page(rgb, 2, 1, {595, 842, true}),
              "gsave\n595 0 translate\n90 rotate\n842 595 scale\n" + image);

    // Papers in hundredths of a millimetre to whole points.
    struct row {
        int width, length, points_width, points_length;
    };
    for (const auto &r : {row{21000, 29700, 595, 842}, row{20990, 29704, 595, 842},
                          row{21590, 27940, 612, 792}, row{14800, 21000, 420, 595},
                          row{29700, 42000, 842, 1191}, row{21590, 35560, 612, 1008}}) {
        ps_page_area a = page_area_of_paper(r.width, r.length, true);
        EXPECT_EQ(a.width, r.points_width) << r.width;
        EXPECT_EQ(a.length, r.points_length) << r.length;
        EXPECT_TRUE(a.landscape);
    }
}

TEST(PostScript, RefusesOversizedImages)
{
    char *buf = reinterpret_cast<char *>(0x1);
    size_t len = 77;
    uint8_t dummy = 0;
    EXPECT_EQ(generate_ps_page(&buf, &len, &dummy, 40000, 20000, {}), 1);
    EXPECT_EQ(generate_ps_page(&buf, &len, &dummy, -1, 1, {}), 1);
    EXPECT_EQ(buf, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(len, 77u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(PostScript, FailingStreamLeavesNothing)
{
    // In a child whose address space cannot hold the page text, the stream
    // fails part way and the writer reports it.
    const int w = 4000, h = 3000;
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0x5A);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        // Room for what is mapped now and a few megabytes more.
        std::string maps;
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        lim.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16 << 20);
        setrlimit(RLIMIT_AS, &lim);
        char *buf = nullptr;
        size_t len = 0;
        int r = generate_ps_page(&buf, &len, rgb.data(), w, h, {});
        _exit(r == 1 && buf == nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

} // namespace

namespace {

// A JPEG made progressive by jpegtran.
std::vector<uint8_t> progressive(const std::vector<uint8_t> &baseline)
{
    char dir[] = "/tmp/progXXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string in = std::string(dir) + "/in.jpg", out = std::string(dir) + "/out.jpg";
    fixtures::write_file(in, baseline);
    const bool ok = std::system(("jpegtran -progressive -outfile " + out + " " + in).c_str()) == 0;
    const std::string bytes = harness_read(out);
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
    return ok ? std::vector<uint8_t>(bytes.begin(), bytes.end()) : std::vector<uint8_t>{};
}

void grey_ramp(int y, std::vector<uint8_t> &out)
{
    for (size_t x = 0; x < out.size(); ++x)
        out[x] = static_cast<uint8_t>(x * 7 + static_cast<size_t>(y) * 3);
}

} // namespace

// The whole-image buffer of a JPEG of several scans, counted from its
// header before libjpeg allocates it: 64 coefficients of 2 bytes a block,
// each component's blocks rounded up to its sampling factors.
TEST_F(Decoding, JpegCoefficientMemoryIsCountedFromTheHeader)
{
    struct row {
        const char *what;
        std::vector<uint8_t> jpeg;
        uint64_t bytes;
    };
    const auto grey = fixtures::encode_jpeg(fixtures::pattern(1024, 512, 1), 1024, 512, 1);
    const auto colour = fixtures::encode_jpeg(fixtures::pattern(17, 9, 3), 17, 9, 3);
    const row rows[] = {
        {"baseline grey: one scan", grey, 0},
        {"baseline 4:2:0: one scan", colour, 0},
        // 128 x 64 blocks.
        {"progressive grey 1024 x 512", progressive(grey), 1048576},
        // Y 4 x 2 blocks, Cb and Cr 2 x 1 each: 12 blocks.
        {"progressive 4:2:0 17 x 9", progressive(colour), 1536},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.jpeg.empty());
        EXPECT_EQ(jpeg_coefficient_bytes(r.jpeg), r.bytes);
    }
}

// A page whose decode needs more working memory than one page may take is
// refused before anything is allocated; one at the bound decodes.
TEST_F(Decoding, PageMemoryBound)
{
    const auto jpeg = progressive(fixtures::encode_jpeg(fixtures::pattern(1024, 512, 1), 1024, 512, 1));
    // A 1031 x 1023 RGB TIFF in one deflate strip (which, unlike an
    // uncompressed one, libtiff does not cut into smaller strips) is read a
    // row at a time; stored bottom row first it is read whole: a raster of
    // 4 bytes a pixel plus the strip of 3.
    auto tiff = fixtures::encode_strip_tiff(1031, 1023, 3, 8, 2, true, grey_ramp);
    const service_limits saved = limits();
    struct row {
        const char *what;
        std::vector<uint8_t> image;
        uint64_t bound;
        bool decoded;
    };
    std::vector<uint8_t> upside_down = tiff;
    // An Orientation entry (274, SHORT, 4: bottom left) in place of the
    // PlanarConfiguration one, whose default is the same.
    const std::vector<uint8_t> planar = {0x1c, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    auto at = std::search(upside_down.begin(), upside_down.end(), planar.begin(), planar.end());
    ASSERT_NE(at, upside_down.end());
    const uint8_t orientation[] = {0x12, 0x01, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0};
    std::copy(std::begin(orientation), std::end(orientation), at);
    // Out of tag order now: libtiff sorts the entries itself and warns.
    const uint64_t raster = uint64_t{1031} * 1023 * 4 + uint64_t{1031} * 1023 * 3;
    const row rows[] = {
        {"progressive, at the bound", jpeg, 1048576, true},
        {"progressive, a byte past", jpeg, 1048575, false},
        {"upside-down TIFF, at the bound", upside_down, raster, true},
        {"upside-down TIFF, a byte past", upside_down, raster - 1, false},
        {"one large strip, row by row: no raster", tiff, 65536, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        limits().page_memory = r.bound;
        log.text.clear();
        auto d = decode(r.image);
        EXPECT_EQ(d.rgb != nullptr, r.decoded) << log.text;
        if (!r.decoded) {
            EXPECT_NE(log.text.find("to decode, more than the " + std::to_string(r.bound) + " allowed: refused"),
                      std::string::npos)
                << log.text;
        }
    }
    limits() = saved;
}

// Strips too large to hold as a raster are read a row at a time, into the
// same RGB the raster reader gives: grey replicated, white-is-zero
// inverted, bilevel bits spread. Each layout is decoded from one deflate
// strip (read a row at a time) and uncompressed (which libtiff cuts into
// small strips, read as a raster), both against the same pixels.
TEST_F(Decoding, LargeStripsReadRowByRow)
{
    struct row {
        const char *what;
        int samples, bits, photometric;
    };
    const row layouts[] = {
        {"RGB", 3, 8, 2}, {"grey", 1, 8, 1}, {"grey, white is zero", 1, 8, 0},
        {"bilevel", 1, 1, 1}, {"bilevel, white is zero", 1, 1, 0},
    };
    const int w = 1031, h = 1023;
    for (const row &r : layouts)
    for (const bool deflate : {true, false}) {
        SCOPED_TRACE(std::string(r.what) + (deflate ? ", one deflate strip" : ", uncompressed"));
        auto tiff = fixtures::encode_strip_tiff(w, h, r.samples, r.bits, r.photometric, deflate, grey_ramp);
        auto d = decode(tiff);
        ASSERT_TRUE(d.rgb) << log.text;
        ASSERT_EQ(d.width, w);
        ASSERT_EQ(d.height, h);
        const size_t row_bytes = (static_cast<size_t>(w) * r.samples * r.bits + 7) / 8;
        std::vector<uint8_t> line(row_bytes);
        size_t wrong = 0;
        for (int y = 0; y < h; ++y) {
            grey_ramp(y, line);
            for (int x = 0; x < w; ++x) {
                uint8_t expect[3];
                if (r.samples == 3) {
                    std::memcpy(expect, &line[3 * static_cast<size_t>(x)], 3);
                } else {
                    uint8_t v = r.bits == 8 ? line[static_cast<size_t>(x)]
                                            : ((line[static_cast<size_t>(x) / 8] >> (7 - x % 8)) & 1) * 255;
                    if (r.photometric == 0)
                        v = static_cast<uint8_t>(255 - v);
                    expect[0] = expect[1] = expect[2] = v;
                }
                wrong += std::memcmp(expect, d.rgb.get() + (static_cast<size_t>(y) * w + x) * 3, 3) != 0;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// A single-strip deflate TIFF of 12000 x 8000 (a raster of 384 MB) is
// decoded band by band in a few megabytes.
TEST_F(Decoding, SingleStripTiffNeedsLittleMemory)
{
    auto tiff = fixtures::encode_strip_tiff(12000, 8000, 3, 8, 2, true, grey_ramp);
    ASSERT_LT(tiff.size(), size_t{8} << 20);
    const pid_t pid = fork();
    if (pid == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        auto reader = open_image(tiff);
        if (!reader)
            _exit(2);
        std::vector<uint8_t> band(static_cast<size_t>(reader->width()) * 3 * 16);
        for (int row = 0; row < reader->height();) {
            const int n = reader->read_rows(band.data(), 16);
            if (n <= 0)
                _exit(3);
            row += n;
        }
        if (!reader->finish())
            _exit(4);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is in KiB.
        _exit(after.ru_maxrss - before.ru_maxrss < 32 * 1024 ? 0 : 5);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not opened, 3: damaged, 4: not finished, 5: too much memory";
}

// libjpeg raising an error while the decompressor is created (here a
// version it does not have) fails the page, nothing more.
TEST_F(Decoding, ErrorWhileTheDecompressorIsCreated)
{
    const auto jpeg = fixtures::encode_jpeg(fixtures::pattern(17, 9, 3), 17, 9, 3);
    ljpeg_break_create(true);
    auto d = decode(jpeg);
    ljpeg_break_create(false);
    EXPECT_EQ(d.rgb, nullptr);
    EXPECT_NE(log.text.find("libjpeg: Wrong JPEG library version"), std::string::npos) << log.text;
    EXPECT_TRUE(decode(jpeg).rgb);
}

// libtiff's own messages go to the log, escaped.
TEST_F(Decoding, LibtiffMessagesGoToTheLog)
{
    auto tiff = fixtures::encode_strip_tiff(64, 64, 3, 8, 2, true, grey_ramp);
    // The strip cut short: libtiff's decoder tells of it.
    tiff.resize(tiff.size() - 40);
    log.text.clear();
    EXPECT_EQ(decode(tiff).rgb, nullptr);
    EXPECT_NE(log.text.find("W: tiff_message: libtiff: "), std::string::npos) << log.text;
}

namespace {

// A small grey JPEG whose frame header claims `width` x `height`.
std::vector<uint8_t> jpeg_claiming(uint16_t width, uint16_t height)
{
    auto jpeg = fixtures::encode_jpeg(fixtures::pattern(8, 8, 1), 8, 8, 1);
    for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
            // FF C0, length (2), precision (1), height (2), width (2).
            jpeg[at + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[at + 6] = static_cast<uint8_t>(height);
            jpeg[at + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[at + 8] = static_cast<uint8_t>(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no baseline frame header";
    return jpeg;
}

} // namespace

// 150 million pixels are decoded a band at a time; the next size a JPEG
// can have past them (3561 x 42123 = 150,000,003) is refused.
TEST_F(Decoding, PixelBoundAtAndPastIt)
{
    const auto at = jpeg_claiming(15000, 10000);
    EXPECT_NE(open_image(at), nullptr);
    const auto past = jpeg_claiming(3561, 42123);
    EXPECT_EQ(open_image(past), nullptr);
}
