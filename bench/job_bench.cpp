// Jobs through the service and CUPS against their floors, in one run:
//  - a 10-page job of 300 dpi photo pages, from the first start-doc to the
//    job-completed message, against the sum of the ten page conversions
//    plus the time `lp` takes to spool a document of the same size;
//  - a 1-page 100 x 100 job against `lp` of the same document;
//  - the peak resident memory of the client process printing the 300 dpi
//    page, against the page's RGB size plus the compressed page.
// Run by bench/jobs.sh, which starts the service and a private CUPS.
#include "client.h"
#include "page.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The client processes of the daemon (their parent is `daemon`).
std::vector<int> children_of(int daemon)
{
    std::vector<int> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        int ppid;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == daemon)
            out.push_back(pid);
    }
    if (d)
        closedir(d);
    return out;
}

long status_kb(int pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key) + 1);
    return 0;
}

double lp_ms(const std::string &queue, const std::string &file)
{
    auto start = clock_type::now();
    if (std::system(("lp -d " + queue + " " + file + " >/dev/null").c_str()) != 0)
        return -1;
    return ms_since(start);
}

// One job through the service; its time from start-doc to completion.
double job_ms(zclient::connection &c, uint32_t printer, uint32_t key,
              const std::vector<uint8_t> &image, int pages)
{
    auto start = clock_type::now();
    c.start_doc(key, printer, {});
    for (int i = 0; i < pages; ++i)
        c.page(key, image);
    c.end_doc(key, static_cast<uint32_t>(pages));
    if (c.wait_completed(key, 120000) != STATUS_OK)
        return -1;
    return ms_since(start);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: job_bench QUEUE DAEMON_PID\n");
        return 2;
    }
    const std::string queue = argv[1];
    const int daemon = std::atoi(argv[2]);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    log_init(plgr);
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        return 1;
    const int W = 2480, H = 3508;
    auto page = fixtures::encode_jpeg(fixtures::photo(W, H), W, H, 3, 85);
    auto small = fixtures::encode_jpeg(fixtures::photo(100, 100), 100, 100, 3, 85);

    auto c = zclient::connection::open();
    if (!c || c->handshake() != 0)
        return 1;
    uint32_t printer = 0;
    if (auto list = c->printer_list())
        for (const auto &p : *list)
            if (p.name == queue)
                printer = p.id;
    if (!printer)
        return 1;

    // The ten conversions, in this process, as the client process makes them.
    auto start = clock_type::now();
    size_t text_len = 0;
    for (int i = 0; i < 10; ++i) {
        int w, h;
        uint8_t *rgb = image_to_rgb(page.data(), page.size(), &w, &h);
        char *text = nullptr;
        generate_ps_page(&text, &text_len, rgb, w, h, {});
        std::free(rgb);
        std::free(text);
    }
    const double conversions = ms_since(start);

    // A document of the same size as the job's, spooled by lp.
    const std::string doc = "/tmp/job_bench_doc.ps";
    {
        std::ofstream out(doc, std::ios::binary);
        std::string chunk(1 << 20, 'A');
        for (size_t left = 32 + text_len * 10 + 6; left > 0;) {
            size_t n = std::min(left, chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    const double lp_big = lp_ms(queue, doc);
    job_ms(*c, printer, 1, small, 1); // warm the client process's connection to CUPS
    const double job10 = job_ms(*c, printer, 2, page, 10);

    long peak = 0;
    for (int pid : children_of(daemon))
        peak = std::max(peak, status_kb(pid, "VmHWM:"));
    const double rgb_mb = W * H * 3 / 1048576.0;
    const double page_mb = page.size() / 1048576.0;

    // The small case: a 100 x 100 page against lp of the same document.
    std::vector<double> ours, lp_small;
    {
        int w, h;
        uint8_t *rgb = image_to_rgb(small.data(), small.size(), &w, &h);
        char *text = nullptr;
        size_t len = 0;
        generate_ps_page(&text, &len, rgb, w, h, {});
        std::ofstream out("/tmp/job_bench_small.ps", std::ios::binary);
        out << "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n%%BeginProlog\n%%EndProlog\n"
               "%%BeginSetup\n%%EndSetup\n%%Page: 1 1\n";
        out.write(text, static_cast<std::streamsize>(len));
        out << "%%Trailer\n%%Pages: 1\n%%EOF\n";
        std::free(text);
        std::free(rgb);
    }
    for (int i = 0; i < 9; ++i) {
        ours.push_back(job_ms(*c, printer, 100 + i, small, 1));
        lp_small.push_back(lp_ms(queue, "/tmp/job_bench_small.ps"));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(lp_small.begin(), lp_small.end());

    std::printf("10-page job of 300 dpi pages: %.0f ms; ten conversions %.0f ms + lp of a %.1f MB "
                "document %.0f ms = %.0f ms; ratio %.2f\n",
                job10, conversions, (32 + text_len * 10 + 6) / 1e6, lp_big, conversions + lp_big,
                job10 / (conversions + lp_big));
    std::printf("peak resident memory of the client process: %.1f MiB; RGB %.1f MiB + page %.1f MiB "
                "= %.1f MiB; ratio %.2f\n",
                peak / 1024.0, rgb_mb, page_mb, rgb_mb + page_mb, peak / 1024.0 / (rgb_mb + page_mb));
    std::printf("1-page 100 x 100 job: %.1f ms; lp of the same document %.1f ms; ratio %.2f "
                "(medians of 9)\n",
                ours[4], lp_small[4], ours[4] / lp_small[4]);
    std::remove(doc.c_str());
    std::remove("/tmp/job_bench_small.ps");
    return 0;
}
