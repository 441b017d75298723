// Pages a second through the service with many clients of many users at
// once, against CUPS taking in the very documents the service makes,
// submitted with lp at the same concurrency; and a 1-page TIFF job against
// libtiff's own read of the page. In one run, for each queue given:
//  - a 1-page job of the 300 dpi photo as an LZW TIFF (and, on a Level 3
//    queue, as one with TIFF's predictor), from start-doc to job-completed,
//    against libtiff reading the file into fresh memory, and against CUPS
//    taking in its document in one write;
//  - the document of a blank A4 Group 4 page at 300 dpi;
//  - CLIENTS processes of as many users, each printing one 10-page job
//    (of the 300 dpi photo as a JPEG, then as an LZW TIFF), all released
//    at once; then as many lp commands of the same users at once, each
//    submitting the 10-page document the service makes of the same pages.
// Run by bench/throughput.sh, which starts a private CUPS and the service:
//
//   throughput_bench QUEUE:LEVEL...
#include "bench_users.h"
#include "bench_timing.h"
#include "client.h"
#include "image-tiff.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "page-text.h"
#include "page.h"
#include "tiff-wrapper.h"

#include <cups/cups.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> tiffcp(const std::vector<uint8_t> &plain, const char *options)
{
    fixtures::write_file("/tmp/throughput-in.tif", plain);
    if (std::system((std::string("tiffcp ") + options + " /tmp/throughput-in.tif /tmp/throughput-out.tif").c_str()) != 0)
        return {};
    auto out = read_bytes("/tmp/throughput-out.tif");
    std::remove("/tmp/throughput-in.tif");
    std::remove("/tmp/throughput-out.tif");
    return out;
}

// libtiff alone: the page read from memory into fresh memory as RGBA.
double tiff_floor_ms(const std::vector<uint8_t> &file)
{
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
        auto start = clock_type::now();
        memory_tiff open(file);
        TIFF *tif = open.get();
        uint32_t w = 0, h = 0;
        lTIFFGetField(tif, uint32_t{TIFFTAG_IMAGEWIDTH}, &w);
        lTIFFGetField(tif, uint32_t{TIFFTAG_IMAGELENGTH}, &h);
        std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
        lTIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
        t.push_back(ms_since(start));
    }
    return median(t);
}

struct session {
    zclient::connection c;
    uint32_t printer = 0;
};

std::optional<session> open_session(const std::string &queue)
{
    auto c = zclient::connection::open();
    if (!c || c->handshake() != 0)
        return std::nullopt;
    uint32_t printer = 0;
    if (auto list = c->printer_list())
        for (const auto &p : *list)
            if (p.name == queue)
                printer = p.id;
    if (!printer)
        return std::nullopt;
    return session{std::move(*c), printer};
}

bool print_job(session &s, uint32_t key, const std::vector<uint8_t> &image, int pages)
{
    if (!s.c.start_doc(key, s.printer, {}))
        return false;
    for (int i = 0; i < pages; ++i)
        if (!s.c.page(key, image))
            return false;
    return s.c.end_doc(key, static_cast<uint32_t>(pages)) && s.c.wait_completed(key, 600000) == STATUS_OK;
}

// The document the service makes of `pages` pages of `image` for a queue
// of `level`.
std::string document(const std::vector<uint8_t> &image, int pages, int level)
{
    page_text::string_sink sink;
    std::string doc(ps_document_header());
    for (int i = 1; i <= pages; ++i) {
        sink.text.clear();
        if (write_ps_page(image, {}, page_format::compact, sink, level) != page_result::ok)
            return {};
        doc += ps_page_comment(static_cast<uint32_t>(i)) + sink.text;
    }
    return doc + ps_document_trailer(static_cast<uint32_t>(pages));
}

// Runs `work` in `n` processes, the i-th as bench user i, all released at
// once; the seconds from the release until the last ended, or -1 when one
// failed.
template <typename Work>
double at_once(int n, const std::vector<std::pair<uid_t, gid_t>> &users, Work work)
{
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            const auto [uid, gid] = users[static_cast<size_t>(i)];
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(3);
            const bool ok = work(i, [&] {
                char c = 1;
                if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0) // 0: released
                    _exit(4);
            });
            _exit(ok ? 0 : 1);
        }
        kids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    for (int i = 0; i < n; ++i) {
        char c;
        if (read(ready[0], &c, 1) != 1)
            break;
    }
    const auto start = clock_type::now();
    close(go[1]); // every child's read returns
    bool ok = true;
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (ok)
                std::fprintf(stderr, "a client failed: status %#x\n", status);
            ok = false;
        }
    }
    close(ready[0]);
    return ok ? ms_since(start) / 1000 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: throughput_bench QUEUE:LEVEL...\n");
        return 2;
    }
    log_init(plgr);
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        return 1;
    const int W = 2480, H = 3508, PAGES = 10;
    const auto photo = fixtures::photo(W, H);
    const auto jpeg = fixtures::encode_jpeg(photo, W, H, 3, 85);
    const auto plain = fixtures::encode_tiff(photo, W, H, 3, false);
    const auto lzw = tiffcp(plain, "-c lzw"), lzw2 = tiffcp(plain, "-c lzw:2");
    const auto users = bench_users(32);
    if (!users || jpeg.empty() || lzw.empty() || lzw2.empty())
        return 1;
    const double lzw_floor = tiff_floor_ms(lzw), lzw2_floor = tiff_floor_ms(lzw2);
    std::printf("300 dpi photo (RGB %.2f MB): JPEG %.2f MB; LZW TIFF %.2f MB, libtiff's read of it from memory "
                "into fresh memory %.0f ms; with the predictor %.2f MB, %.0f ms (medians of 5)\n",
                3.0 * W * H / 1e6, jpeg.size() / 1e6, lzw.size() / 1e6, lzw_floor, lzw2.size() / 1e6, lzw2_floor);
    // A blank A4 page at 300 dpi as a fax: white is zero, all zeros.
    const auto blank = tiffcp(fixtures::encode_strip_tiff(2480, 3508, 1, 1, 0, false,
                                                          [](int, std::vector<uint8_t> &out) {
                                                              std::fill(out.begin(), out.end(), 0);
                                                          }),
                              "-c g4");
    std::printf("blank A4 Group 4 page at 300 dpi: %zu bytes; its 1-page document %zu bytes\n", blank.size(),
                document(blank, 1, 2).size());

    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const size_t colon = arg.find(':');
        const std::string queue = arg.substr(0, colon);
        const int level = colon == std::string::npos ? 0 : std::atoi(arg.c_str() + colon + 1);
        std::printf("\nqueue %s (language level %d)\n", queue.c_str(), level);
        // The TIFF as libtiff writes LZW by default, and with its predictor
        // (which PostScript reads from Level 3 on).
        for (const auto &[what, tiff, floor] : {std::tuple{"LZW TIFF", &lzw, lzw_floor},
                                                std::tuple{"LZW TIFF with predictor", &lzw2, lzw2_floor}}) {
            if (tiff == &lzw2 && level < 3)
                continue;
            std::vector<double> t;
            for (int i = 0; i < 5; ++i) {
                auto s = open_session(queue);
                const auto start = clock_type::now();
                if (!s || !print_job(*s, 1, *tiff, 1))
                    return 1;
                t.push_back(ms_since(start));
            }
            const std::string one_page = document(*tiff, 1, level);
            const double intake = intake_ms(queue, one_page);
            std::printf("1-page %s job, start-doc to job-completed: %.0f ms = %.2f x libtiff's read (median of "
                        "5); CUPS taking in its %.1f MB document in one write %.0f ms (%.2f x the read)\n",
                        what, median(t), median(t) / floor, one_page.size() / 1e6, intake, intake / floor);
        }

        // PAGES=jpeg or PAGES=tiff: only those.
        const char *only = std::getenv("PAGES");
        for (const auto &[what, pages_of] : {std::pair{"JPEG", &jpeg}, std::pair{"LZW TIFF", &lzw}}) {
            // A binding of its own: lambdas capture no structured bindings.
            const std::vector<uint8_t> *image = pages_of;
            if (only && std::string(only) != (image == &jpeg ? "jpeg" : "tiff"))
                continue;
            const std::string doc = document(*image, PAGES, level);
            const std::string path = "/tmp/throughput-doc.ps";
            std::ofstream(path, std::ios::binary) << doc;
            chmod(path.c_str(), 0644);
            for (int clients : {1, 8, 32}) {
                // The service and lp in turn; JPEG rounds are short, so the
                // medians of three.
                std::vector<double> service, cups;
                for (int round = 0; round < (image == &jpeg ? 3 : 1); ++round) {
                    service.push_back(at_once(clients, *users, [&](int i, auto release) {
                        auto s = open_session(queue);
                        release();
                        return s && print_job(*s, static_cast<uint32_t>(i + 1), *image, PAGES);
                    }));
                    cups.push_back(at_once(clients, *users, [&](int, auto release) {
                        release();
                        const std::string cmd = "lp -d " + queue + " -o document-format=application/postscript " +
                                                path + " >/dev/null";
                        return std::system(cmd.c_str()) == 0;
                    }));
                }
                const double pages = static_cast<double>(clients) * PAGES;
                const double ours = pages / median(service), theirs = pages / median(cups);
                std::printf("%s pages, %2d clients of 10 pages: service %.1f pages/s (%.2f s), lp %.1f pages/s "
                            "(%.2f s): %.2f x CUPS's (document %.1f MB%s)\n",
                            what, clients, ours, median(service), theirs, median(cups), ours / theirs,
                            doc.size() / 1e6, service.size() > 1 ? "; medians of 3 rounds" : "");
            }
            std::remove(path.c_str());
        }
    }
    return 0;
}
