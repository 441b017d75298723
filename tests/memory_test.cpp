// A client process's memory does not grow with the page: it decodes and
// sends a page a band of rows at a time, and gives memory back when idle.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {

long status_kb(pid_t pid, const std::string &key)
{
    std::string value = harness::status_field(pid, key);
    return std::atol(value.c_str());
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Memory, DISABLED_ClientProcessStaysSmallWithLargePages)
#else
TEST(Memory, ClientProcessStaysSmallWithLargePages)
#endif
{
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string queue = "memq" + std::to_string(getpid());
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    // A 600 dpi A4 photo and a 300 dpi one stored as an uncompressed TIFF.
    const int w = 4960, h = 7016;
    const auto jpeg = fixtures::encode_jpeg(fixtures::photo(w, h), w, h, 3, 85);
    const int tw = 2480, th = 3508;
    const auto tiff = fixtures::encode_tiff(fixtures::photo(tw, th), tw, th, 3, false);
    const double rgb_kb = w * h * 3 / 1024.0, tiff_rgb_kb = tw * th * 3 / 1024.0;

    struct figures {
        long after_handshake = 0, peak = 0, idle = 0;
    };
    // One page in a client process of its own.
    auto print_one = [&](service &svc, const std::vector<uint8_t> &page) {
        figures f;
        auto c = connection::open();
        EXPECT_TRUE(c);
        if (!c)
            return f;
        EXPECT_EQ(c->handshake(), 0);
        uint32_t id = 0;
        const auto list = c->printer_list();
        for (const auto &p : list ? *list : std::vector<zclient::printer>{})
            if (p.name == queue)
                id = p.id;
        const auto kids = harness::logged_children(svc.err());
        EXPECT_FALSE(kids.empty());
        const pid_t kid = kids.empty() ? 0 : kids.back();
        f.after_handshake = status_kb(kid, "VmRSS");
        EXPECT_TRUE(c->start_doc(1, id, {}));
        EXPECT_TRUE(c->page(1, page));
        EXPECT_TRUE(c->end_doc(1, 1));
        EXPECT_EQ(c->wait_completed(1, 120000), STATUS_OK) << svc.err();
        f.peak = status_kb(kid, "VmHWM");
        f.idle = status_kb(kid, "VmRSS");
        return f;
    };
    for (const char *format : {"hex", "compact"}) {
        SCOPED_TRACE(format);
        auto svc = service::start({"-D", "-v", "info", "-f", format});
        const figures j = print_one(svc, jpeg);
        const figures t = print_one(svc, tiff);
        // A page arrives in one message, held once; beyond that, far less
        // than its RGB. The resident peak also counts what the threads'
        // allocator arenas keep, which depends on how the threads happen to
        // run: on a loaded machine it was seen up to 0.8 MB above the
        // quarter of the TIFF's RGB that the bands, the text in flight and
        // the compressors take, and 1 MB below it on an idle one. The bound
        // allows 2 MiB for that.
        constexpr long ARENA_SLACK_KB = 2048;
        EXPECT_LT(j.peak, j.after_handshake + static_cast<long>(jpeg.size() / 1024) + rgb_kb / 2)
            << "peak " << j.peak << " kB";
        EXPECT_LT(j.idle, 2 * j.after_handshake) << "idle " << j.idle << " kB";
        EXPECT_LT(t.peak, t.after_handshake + static_cast<long>(tiff.size() / 1024) + tiff_rgb_kb / 4 + ARENA_SLACK_KB)
            << "peak " << t.peak << " kB";
        std::printf("memory (%s pages): 600 dpi JPEG page (%zu kB, RGB %.0f kB): client process "
                    "%ld kB after handshake, peak %ld kB, idle %ld kB; 300 dpi TIFF (%zu kB): "
                    "%ld kB after handshake, peak %ld kB\n",
                    format, jpeg.size() / 1024, rgb_kb, j.after_handshake, j.peak, j.idle,
                    tiff.size() / 1024, t.after_handshake, t.peak);
        svc.signal(SIGTERM);
        svc.wait_exit(5000);
    }
    run("lpadmin -x " + queue);
}

void ramp(int y, std::vector<uint8_t> &out)
{
    // x counts bytes and x / 3 pixels, so the three colours of a pixel are equal and the grey
    // steps every 64 pixels: byte 300 of row 28 is (100 + 28) / 64 = 2. Values past 255 wrap in
    // the cast.
    for (size_t x = 0; x < out.size(); ++x)
        out[x] = static_cast<uint8_t>((x / 3 + static_cast<size_t>(y)) / 64);
}

// Pages that are small files and huge images: a single-strip deflate TIFF
// of 150 million pixels prints in a client process that stays under 256
// MiB; a progressive JPEG whose coefficients alone would take 286 MiB (1500 x 1563 blocks) is
// refused at once.
#if defined(__SANITIZE_ADDRESS__)
TEST(Memory, DISABLED_SmallFilesOfHugePages)
#else
TEST(Memory, SmallFilesOfHugePages)
#endif
{
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string queue = "hugeq" + std::to_string(getpid());
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    // 150 million pixels are 450000000 bytes of RGB, about 429 MiB, so a decode held whole would
    // break the 256 MiB limit.
    const int w = 12000, h = 12500;
    const auto tiff = fixtures::encode_strip_tiff(w, h, 3, 8, 2, true, ramp);
    std::vector<uint8_t> jpeg;
    {
        const auto baseline = fixtures::encode_jpeg(std::vector<uint8_t>(size_t{w} * h, 128), w, h, 1, 50);
        fixtures::write_file("/tmp/huge-baseline.jpg", baseline);
        // jpegtran rearranges the coefficients into progressive scans without decoding to pixels.
        // A progressive image's coefficients have to be gathered over several scans, which is what
        // makes it costly.
        ASSERT_EQ(run("jpegtran -progressive -outfile /tmp/huge.jpg /tmp/huge-baseline.jpg"), 0);
        const std::string bytes = harness::read_file("/tmp/huge.jpg");
        jpeg.assign(bytes.begin(), bytes.end());
    }
    auto svc = service::start({"-D", "-v", "info", "-f", "compact"});
    auto [conn, id] = ready_on(queue);
    connection *c = &conn;
    const auto kids = harness::logged_children(svc.err());
    ASSERT_FALSE(kids.empty());
    const pid_t kid = kids.back();
    ASSERT_TRUE(c->start_doc(1, id, {}));
    ASSERT_TRUE(c->page(1, tiff));
    ASSERT_TRUE(c->end_doc(1, 1));
    EXPECT_EQ(c->wait_completed(1, 240000), STATUS_OK) << svc.err();
    // Read before the second job, so the figure is the TIFF's alone.
    const long tiff_peak = status_kb(kid, "VmHWM");
    EXPECT_LT(tiff_peak, 256 * 1024);
    ASSERT_TRUE(c->start_doc(2, id, {}));
    ASSERT_TRUE(c->page(2, jpeg));
    // No end_doc is sent for this job: the page by itself has to bring the refusal.
    EXPECT_EQ(c->wait_completed(2, 20000), STATUS_PAGE_TOO_LARGE);
    // 12000 / 8 = 1500 blocks across and 12500 / 8 rounded up = 1563 down, each of 64 two-byte
    // coefficients: 1500 * 1563 * 128 = 300096000. The limit is 224 MiB.
    EXPECT_TRUE(svc.wait_log("page needs 300096000 bytes of coefficients to decode, more than the 234881024 allowed",
                             1000))
        << svc.err();
    // The high-water mark now covers both jobs, so it would show coefficients allocated before the
    // refusal.
    const long peak = status_kb(kid, "VmHWM");
    EXPECT_LT(peak, 256 * 1024);
    std::printf("memory (huge pages): %d x %d single-strip deflate TIFF (%zu kB): peak %ld kB; "
                "progressive JPEG (%zu kB, coefficients 300096000 bytes): refused, peak %ld kB\n",
                w, h, tiff.size() / 1024, tiff_peak, jpeg.size() / 1024, peak);
    svc.signal(SIGTERM);
    svc.wait_exit(5000);
    run("lpadmin -x " + queue);
}

} // namespace
