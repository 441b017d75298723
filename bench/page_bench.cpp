// Page conversion speed against its floor, in this process: for photo-like
// and text-like A4 pages at 300 and 600 dpi (JPEG quality 85) and a 300 dpi
// LZW TIFF, the service's conversion of a page into its page text (decoded
// a band at a time and written as it is made, into a sink that drops it),
// in both page formats, next to libjpeg's own decode of the same file into
// fresh memory (libtiff's RGBA read for the TIFF). After the Google
// Benchmark figures it prints, from medians taken in the same run, each
// conversion's ratio to the floor and the size of each page's text. It
// asserts nothing.
#include "page.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct page {
    std::string name;
    int width, height;
    std::vector<uint8_t> file; // JPEG or TIFF
    bool jpeg;
};

// Text-like: dark glyph-sized blocks in lines on white.
std::vector<uint8_t> text(int w, int h, int dpi)
{
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3, 255);
    std::mt19937 rng(3);
    const int line = dpi / 6, glyph = dpi / 12, margin = dpi;
    for (int top = margin; top + line < h - margin; top += line)
        for (int x = margin; x + glyph < w - margin; x += glyph)
            if (rng() % 6 != 0)
                for (int y = top; y < top + glyph; ++y)
                    for (int gx = x + 1; gx < x + glyph - 1; ++gx)
                        if ((gx * 7 + y * 3 + static_cast<int>(rng() % 5)) % 4 != 0)
                            std::memset(&p[(static_cast<size_t>(y) * w + gx) * 3], 20, 3);
    return p;
}

std::vector<uint8_t> lzw_tiff(const std::vector<uint8_t> &rgb, int w, int h)
{
    fixtures::write_file("/tmp/page_bench.tif", fixtures::encode_tiff(rgb, w, h, 3, false));
    if (std::system("tiffcp -c lzw /tmp/page_bench.tif /tmp/page_bench_lzw.tif") != 0)
        return {};
    std::ifstream in("/tmp/page_bench_lzw.tif", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<page> &pages()
{
    static std::vector<page> all = [] {
        log_init(plgr);
        if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
            std::abort();
        std::vector<page> v;
        auto add_jpeg = [&](std::string name, std::vector<uint8_t> rgb, int w, int h) {
            v.push_back({std::move(name), w, h, fixtures::encode_jpeg(rgb, w, h, 3, 85), true});
        };
        auto photo300 = fixtures::photo(2480, 3508);
        add_jpeg("photo-300dpi", photo300, 2480, 3508);
        add_jpeg("text-300dpi", text(2480, 3508, 300), 2480, 3508);
        add_jpeg("photo-600dpi", fixtures::photo(4960, 7016), 4960, 7016);
        add_jpeg("text-600dpi", text(4960, 7016, 600), 4960, 7016);
        v.push_back({"photo-300dpi-lzw-tiff", 2480, 3508, lzw_tiff(photo300, 2480, 3508), false});
        v.push_back({"text-300dpi-lzw-tiff", 2480, 3508, lzw_tiff(text(2480, 3508, 300), 2480, 3508), false});
        for (const auto &p : v)
            std::fprintf(stderr, "%s: %d x %d, %zu bytes\n", p.name.c_str(), p.width, p.height,
                         p.file.size());
        return v;
    }();
    return all;
}

// libjpeg alone: the stream decoded row by row into one buffer.
void decode_floor(const page &p, std::vector<uint8_t> &out)
{
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = ljpeg_std_error(&err);
    ljpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    ljpeg_mem_src(&cinfo, p.file.data(), p.file.size());
    ljpeg_read_header(&cinfo, TRUE);
    ljpeg_start_decompress(&cinfo);
    out.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3;
        ljpeg_read_scanlines(&cinfo, &row, 1);
    }
    ljpeg_finish_decompress(&cinfo);
    ljpeg_destroy_decompress(&cinfo);
}

// libtiff alone: the same file read as one RGBA raster.
struct tiff_source {
    const page *p;
    uint64_t pos;
};
tmsize_t ts_read(thandle_t h, void *buf, tmsize_t n)
{
    auto *t = static_cast<tiff_source *>(h);
    uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), t->p->file.size() - t->pos);
    std::memcpy(buf, t->p->file.data() + t->pos, count);
    t->pos += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t ts_write(thandle_t, void *, tmsize_t) { return 0; }
toff_t ts_seek(thandle_t h, toff_t off, int whence)
{
    auto *t = static_cast<tiff_source *>(h);
    t->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? t->pos + off : t->p->file.size() + off;
    return t->pos;
}
int ts_close(thandle_t) { return 0; }
toff_t ts_size(thandle_t h) { return static_cast<tiff_source *>(h)->p->file.size(); }
int ts_map(thandle_t, void **, toff_t *) { return 0; }
void ts_unmap(thandle_t, void *, toff_t) {}

void tiff_floor(const page &p, std::vector<uint32_t> &raster)
{
    tiff_source src{&p, 0};
    TIFF *tif = lTIFFClientOpen("floor", "r", &src, ts_read, ts_write, ts_seek, ts_close, ts_size,
                                ts_map, ts_unmap);
    raster.resize(static_cast<size_t>(p.width) * p.height);
    lTIFFReadRGBAImageOriented(tif, p.width, p.height, raster.data(), ORIENTATION_TOPLEFT, 0);
    lTIFFClose(tif);
}

// A sink that counts what it is given.
struct counting_sink final : page_sink {
    size_t bytes = 0;
    bool write(const char *, size_t length) override
    {
        bytes += length;
        return true;
    }
};

// The service's whole conversion of one page; the size of its text.
size_t convert(const page &p, page_format format, int level = 2)
{
    counting_sink sink;
    if (write_ps_page(p.file, {}, format, sink, level) != page_result::ok)
        std::abort();
    return sink.bytes;
}

void BM_Convert(benchmark::State &state, size_t index, page_format format)
{
    const page &p = pages()[index];
    for (auto _ : state)
        benchmark::DoNotOptimize(convert(p, format));
    state.SetBytesProcessed(state.iterations() * int64_t{p.width} * p.height * 3);
}

void BM_DecodeFloor(benchmark::State &state, size_t index)
{
    const page &p = pages()[index];
    std::vector<uint8_t> out;
    for (auto _ : state) {
        std::vector<uint8_t>().swap(out); // a fresh buffer each time, as a decoder has
        decode_floor(p, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{p.width} * p.height * 3);
}

template <typename Fn>
double median_ms(int runs, Fn fn)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Ratios of the same run: each conversion against the decode floor of its
// file (libjpeg's decode, or libtiff's RGBA read for the TIFF page), and
// the size of the page text against the file.
void print_ratios()
{
    std::printf("\n%-24s %10s %10s %8s %11s %8s %10s %10s %9s %8s %9s\n", "page", "floor ms", "hex ms", "ratio",
                "compact ms", "ratio", "hex MB", "compact MB", "level3 ms", "ratio", "level3 MB");
    for (size_t i = 0; i < pages().size(); ++i) {
        const page &p = pages()[i];
        std::vector<uint8_t> out;
        std::vector<uint32_t> raster;
        double floor = p.jpeg ? median_ms(7,
                                          [&] {
                                              std::vector<uint8_t>().swap(out);
                                              decode_floor(p, out);
                                          })
                              : median_ms(7, [&] {
                                    std::vector<uint32_t>().swap(raster);
                                    tiff_floor(p, raster);
                                });
        size_t hex_bytes = 0, compact_bytes = 0;
        const double hex = median_ms(7, [&] { hex_bytes = convert(p, page_format::hex); });
        const double compact = median_ms(7, [&] { compact_bytes = convert(p, page_format::compact); });
        // For a printer that takes Level 3: rows Flate-compressed.
        size_t level3_bytes = 0;
        const double level3 = median_ms(7, [&] { level3_bytes = convert(p, page_format::compact, 3); });
        std::printf("%-24s %10.1f %10.1f %8.2f %11.1f %8.2f %10.1f %10.2f %9.1f %8.2f %9.2f\n", p.name.c_str(), floor,
                    hex, hex / floor, compact, compact / floor, hex_bytes / 1e6, compact_bytes / 1e6, level3,
                    level3 / floor, level3_bytes / 1e6);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // --write-pages DIR: also write the page files, for whole-process peers.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--write-pages") == 0) {
            for (const auto &p : pages())
                fixtures::write_file(std::string(argv[i + 1]) + "/" + p.name + (p.jpeg ? ".jpg" : ".tif"),
                                     p.file);
            argv[i][0] = '\0';
            argv[i + 1][0] = '\0';
        }
    for (size_t i = 0; i < pages().size(); ++i) {
        const std::string &n = pages()[i].name;
        benchmark::RegisterBenchmark(("hex/" + n).c_str(), BM_Convert, i, page_format::hex)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("compact/" + n).c_str(), BM_Convert, i, page_format::compact)
            ->Unit(benchmark::kMillisecond);
        if (pages()[i].jpeg)
            benchmark::RegisterBenchmark(("floor/" + n).c_str(), BM_DecodeFloor, i)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_ratios();
    return 0;
}
