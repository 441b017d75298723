// Jobs through the service and a private CUPS against their floors, in one
// run, for the page format the service was started with:
//  - the decode floor: libjpeg's decode of the page into fresh memory, in
//    this process;
//  - a 1-page job of a 300 dpi photo page on a fresh client process, from
//    start-doc to the job-completed message (the first page), and each
//    later page of a 10-page job, against that floor;
//  - the peak and the idle resident memory of the client process printing a
//    300 dpi and a 600 dpi JPEG page and a 300 dpi LZW TIFF page;
//  - the size CUPS spooled per page, against the page's file;
//  - pages per second with 1, 8 and 32 clients printing at once.
// Run by bench/jobs.sh, which starts a private CUPS and the service:
//
//   job_bench QUEUE DAEMON_PID FORMAT_NAME
#include "bench_timing.h"
#include "client.h"
#include "images.h"
#include "page-text.h"
#include "page.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <cups/cups.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The client processes of the daemon (their parent is `daemon`), newest last.
std::vector<int> records_of_user(int daemon)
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
    std::sort(out.begin(), out.end());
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

// libjpeg alone: the page decoded row by row into a fresh buffer.
double decode_floor_ms(const std::vector<uint8_t> &file)
{
    std::vector<double> t;
    for (int i = 0; i < 7; ++i) {
        auto start = clock_type::now();
        jpeg_decompress_struct cinfo{};
        jpeg_error_mgr err{};
        cinfo.err = ljpeg_std_error(&err);
        ljpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
        ljpeg_mem_src(&cinfo, file.data(), file.size());
        ljpeg_read_header(&cinfo, TRUE);
        ljpeg_start_decompress(&cinfo);
        std::vector<uint8_t> out(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 3);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3;
            ljpeg_read_scanlines(&cinfo, &row, 1);
        }
        ljpeg_finish_decompress(&cinfo);
        ljpeg_destroy_decompress(&cinfo);
        t.push_back(ms_since(start));
    }
    return median(t);
}

struct session {
    zclient::connection c;
    uint32_t printer = 0;
};

session open_session(const std::string &queue)
{
    auto c = zclient::connection::open();
    if (!c || c->handshake() != 0) {
        std::fprintf(stderr, "no connection to the service\n");
        std::exit(1);
    }
    uint32_t printer = 0;
    if (auto list = c->printer_list())
        for (const auto &p : *list)
            if (p.name == queue)
                printer = p.id;
    if (!printer) {
        std::fprintf(stderr, "no queue %s\n", queue.c_str());
        std::exit(1);
    }
    return {std::move(*c), printer};
}

// One job through the service; its time from start-doc to completion.
double job_ms(session &s, uint32_t key, const std::vector<uint8_t> &image, int pages)
{
    auto start = clock_type::now();
    s.c.start_doc(key, s.printer, {});
    for (int i = 0; i < pages; ++i)
        s.c.page(key, image);
    s.c.end_doc(key, static_cast<uint32_t>(pages));
    if (s.c.wait_completed(key, 600000) != STATUS_OK) {
        std::fprintf(stderr, "a job failed\n");
        std::exit(1);
    }
    return ms_since(start);
}

// The size of the newest job's document as CUPS recorded it, in bytes
// (CUPS counts kilobytes).
long newest_job_bytes(const std::string &queue)
{
    cups_job_t *jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    int newest = -1;
    for (int i = 0; i < n; ++i)
        if (newest < 0 || jobs[i].id > jobs[newest].id)
            newest = i;
    const long size = newest < 0 ? -1 : jobs[newest].size * 1024L;
    cupsFreeJobs(n, jobs);
    return size;
}

// The document the service sends for one page, made in this process.
std::string one_page_document(const std::vector<uint8_t> &image, page_format format)
{
    page_text::string_sink sink;
    write_ps_page(image, {}, format, sink);
    return std::string(ps_document_header()) + ps_page_comment(1) + sink.text + ps_document_trailer(1);
}

std::vector<uint8_t> lzw_tiff(const std::vector<uint8_t> &rgb, int w, int h)
{
    fixtures::write_file("/tmp/job_bench.tif", fixtures::encode_tiff(rgb, w, h, 3, false));
    if (std::system("tiffcp -c lzw /tmp/job_bench.tif /tmp/job_bench_lzw.tif") != 0)
        return {};
    std::ifstream in("/tmp/job_bench_lzw.tif", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: job_bench QUEUE DAEMON_PID FORMAT_NAME\n");
        return 2;
    }
    const std::string queue = argv[1], format = argv[3];
    const int daemon = std::atoi(argv[2]);
    log_init(plgr);
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        return 1;
    const int W = 2480, H = 3508;
    const auto photo300 = fixtures::photo(W, H);
    const auto page = fixtures::encode_jpeg(photo300, W, H, 3, 85);
    const auto page600 = fixtures::encode_jpeg(fixtures::photo(2 * W, 2 * H), 2 * W, 2 * H, 3, 85);
    const auto tiff = lzw_tiff(photo300, W, H);
    const double floor = decode_floor_ms(page);
    std::printf("%s pages: decode floor of the 300 dpi page (%.1f MB) into fresh memory: %.0f ms\n",
                format.c_str(), page.size() / 1e6, floor);

    // The first page of a fresh client process, and the spool it takes.
    std::vector<double> first;
    long spooled = 0;
    for (int i = 0; i < 5; ++i) {
        session s = open_session(queue);
        first.push_back(job_ms(s, 1, page, 1));
        spooled = newest_job_bytes(queue);
    }
    // Later pages: a 10-page job against a 1-page job on one connection.
    session warm = open_session(queue);
    job_ms(warm, 2, page, 1);
    std::vector<double> one, ten;
    for (int i = 0; i < 3; ++i) {
        one.push_back(job_ms(warm, 10 + i, page, 1));
        ten.push_back(job_ms(warm, 20 + i, page, 10));
    }
    const double later = (median(ten) - median(one)) / 9;
    std::printf("%s pages: 1-page job on a fresh client process %.0f ms = %.2f x the floor; pages "
                "2 to 10 of a job %.0f ms each = %.2f x (medians)\n",
                format.c_str(), median(first), median(first) / floor, later, later / floor);
    std::printf("%s pages: spooled per page %.2f MB = %.2f x the page's %.2f MB\n", format.c_str(),
                spooled / 1e6, spooled / static_cast<double>(page.size()), page.size() / 1e6);
    const double intake = intake_ms(queue, one_page_document(page, format == "compact"
                                                                        ? page_format::compact
                                                                        : page_format::hex));
    std::printf("%s pages: CUPS taking in the same 1-page document from memory in one write: %.0f ms; "
                "with the decode floor %.0f ms; the 1-page job is %.2f x that, a later page %.2f x\n",
                format.c_str(), intake, intake + floor, median(first) / (intake + floor),
                later / (intake + floor));

    // Memory of a client process printing one page.
    struct sample {
        const char *what;
        const std::vector<uint8_t> *image;
        double rgb_mib;
    };
    const sample samples[] = {{"300 dpi JPEG", &page, W * H * 3 / 1048576.0},
                              {"600 dpi JPEG", &page600, 4.0 * W * H * 3 / 1048576.0},
                              {"300 dpi LZW TIFF", &tiff, W * H * 3 / 1048576.0}};
    for (const auto &m : samples) {
        session s = open_session(queue);
        const int kid = records_of_user(daemon).back();
        const long start_kb = status_kb(kid, "VmRSS:");
        job_ms(s, 1, *m.image, 1);
        const long peak = status_kb(kid, "VmHWM:");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long idle = status_kb(kid, "VmRSS:");
        std::printf("%s pages: client process printing a %s page (%.1f MB, RGB %.1f MiB): after "
                    "handshake %.1f MiB, peak %.1f MiB = %.2f x RGB, idle %.1f MiB = %.2f x after "
                    "handshake\n",
                    format.c_str(), m.what, m.image->size() / 1e6, m.rgb_mib, start_kb / 1024.0,
                    peak / 1024.0, peak / 1024.0 / m.rgb_mib, idle / 1024.0,
                    idle / static_cast<double>(start_kb));
    }

    // Pages per second with several clients printing at once.
    for (int clients : {1, 8, 32}) {
        const int jobs = clients == 1 ? 4 : 2, pages = 2;
        std::atomic<int> done{0};
        auto start = clock_type::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&] {
                session s = open_session(queue);
                for (int j = 0; j < jobs; ++j) {
                    job_ms(s, static_cast<uint32_t>(j + 1), page, pages);
                    done += pages;
                }
            });
        for (auto &t : threads)
            t.join();
        const double seconds = ms_since(start) / 1000;
        std::printf("%s pages: %d client%s printing at once: %d pages in %.1f s = %.1f pages/s\n",
                    format.c_str(), clients, clients == 1 ? "" : "s", done.load(), seconds,
                    done / seconds);
    }
    std::remove("/tmp/job_bench.tif");
    std::remove("/tmp/job_bench_lzw.tif");
    return 0;
}
