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
        // than its RGB.
        EXPECT_LT(j.peak, j.after_handshake + static_cast<long>(jpeg.size() / 1024) + rgb_kb / 2)
            << "peak " << j.peak << " kB";
        EXPECT_LT(j.idle, 2 * j.after_handshake) << "idle " << j.idle << " kB";
        EXPECT_LT(t.peak, t.after_handshake + static_cast<long>(tiff.size() / 1024) + tiff_rgb_kb / 4)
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

} // namespace
