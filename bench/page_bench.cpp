// Page conversion speed for an A4 page at 300 dpi: JPEG and TIFF decoding,
// PostScript generation, the whole page, and libjpeg's own decode of the
// same file as the floor. Reports time and MB/s; asserts nothing.
#include "devs.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int WIDTH = 2480, HEIGHT = 3508;

// A photo-like page: smooth gradients with some texture.
std::vector<uint8_t> page_pixels()
{
    std::vector<uint8_t> p(static_cast<size_t>(WIDTH) * HEIGHT * 3);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            uint8_t *px = &p[(static_cast<size_t>(y) * WIDTH + x) * 3];
            px[0] = static_cast<uint8_t>(x * 255 / WIDTH);
            px[1] = static_cast<uint8_t>(y * 255 / HEIGHT);
            px[2] = static_cast<uint8_t>(((x / 8) ^ (y / 8)) * 7);
        }
    return p;
}

struct pages {
    std::vector<uint8_t> rgb, jpeg, tiff;
    pages()
    {
        log_init(plgr);
        if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
            std::abort();
        rgb = page_pixels();
        jpeg = fixtures::encode_jpeg(rgb, WIDTH, HEIGHT, 3, 90);
        tiff = fixtures::encode_tiff(rgb, WIDTH, HEIGHT, 3, false);
    }
};

const pages &fixtures_once()
{
    static pages p;
    return p;
}

const int64_t RGB_BYTES = int64_t{WIDTH} * HEIGHT * 3;

void decode_bench(benchmark::State &state, const std::vector<uint8_t> &data)
{
    for (auto _ : state) {
        int w, h;
        uint8_t *rgb = image_to_rgb(data.data(), data.size(), &w, &h);
        benchmark::DoNotOptimize(rgb);
        std::free(rgb);
    }
    state.SetBytesProcessed(state.iterations() * RGB_BYTES);
}

void BM_JpegDecode(benchmark::State &state)
{
    decode_bench(state, fixtures_once().jpeg);
}

void BM_TiffDecode(benchmark::State &state)
{
    decode_bench(state, fixtures_once().tiff);
}

void BM_PostScript(benchmark::State &state)
{
    const auto &rgb = fixtures_once().rgb;
    for (auto _ : state) {
        char *text = nullptr;
        size_t len = 0;
        generate_ps_page(&text, &len, rgb.data(), WIDTH, HEIGHT);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(state.iterations() * RGB_BYTES);
}

void BM_WholeJpegPage(benchmark::State &state)
{
    const auto &jpeg = fixtures_once().jpeg;
    for (auto _ : state) {
        int w, h;
        uint8_t *rgb = image_to_rgb(jpeg.data(), jpeg.size(), &w, &h);
        char *text = nullptr;
        size_t len = 0;
        generate_ps_page(&text, &len, rgb, w, h);
        benchmark::DoNotOptimize(text);
        std::free(text);
        std::free(rgb);
    }
    state.SetBytesProcessed(state.iterations() * RGB_BYTES);
}

// libjpeg alone: the same stream decoded row by row into one buffer.
void BM_LibjpegFloor(benchmark::State &state)
{
    const auto &jpeg = fixtures_once().jpeg;
    std::vector<uint8_t> out(static_cast<size_t>(RGB_BYTES));
    for (auto _ : state) {
        jpeg_decompress_struct cinfo{};
        jpeg_error_mgr err{};
        cinfo.err = ljpeg_std_error(&err);
        ljpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
        ljpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
        ljpeg_read_header(&cinfo, TRUE);
        ljpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * WIDTH * 3;
            ljpeg_read_scanlines(&cinfo, &row, 1);
        }
        ljpeg_finish_decompress(&cinfo);
        ljpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * RGB_BYTES);
}

BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeJpegPage)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
