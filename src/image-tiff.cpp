// TIFF pages read by libtiff from memory, a band of rows at a time.
#include "image-tiff.h"

#include "log.h"
#include "tiff-wrapper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The in-memory TIFF client.
using mem_tiff = memory_tiff::state;

tmsize_t mem_tiff_read(thandle_t h, void *buf, tmsize_t n)
{
    auto *t = static_cast<mem_tiff *>(h);
    if (n <= 0)
        return 0;
    uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), t->size - t->pos);
    std::memcpy(buf, t->data + t->pos, count);
    t->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t mem_tiff_write(thandle_t, void *, tmsize_t)
{
    return 0;
}

toff_t mem_tiff_seek(thandle_t h, toff_t offset, int whence)
{
    auto *t = static_cast<mem_tiff *>(h);
    uint64_t pos = whence == SEEK_SET   ? offset
                   : whence == SEEK_CUR ? t->pos + offset
                   : whence == SEEK_END ? t->size + offset
                                        : 0;
    if (pos > t->size)
        pos = t->size;
    t->pos = pos;
    return pos;
}

int mem_tiff_close(thandle_t)
{
    return 0;
}

toff_t mem_tiff_size(thandle_t h)
{
    return static_cast<mem_tiff *>(h)->size;
}

int mem_tiff_map(thandle_t h, void **base, toff_t *length)
{
    auto *t = static_cast<mem_tiff *>(h);
    *base = const_cast<uint8_t *>(t->data);
    *length = t->size;
    return 1;
}

void mem_tiff_unmap(thandle_t, void *, toff_t) {}

} // namespace

memory_tiff::memory_tiff(std::span<const uint8_t> data) : state_{data.data(), data.size(), 0}
{
    tif_ = lTIFFClientOpen("MemTIFF", "r", &state_, mem_tiff_read, mem_tiff_write, mem_tiff_seek,
                           mem_tiff_close, mem_tiff_size, mem_tiff_map, mem_tiff_unmap);
}

memory_tiff::~memory_tiff()
{
    if (tif_)
        lTIFFClose(tif_);
}

namespace {

// Bands of RGBA rows as libtiff makes them, to RGB.
void rgba_to_rgb(const uint32_t *raster, uint8_t *out, uint64_t pixels)
{
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint32_t v = raster[i];
        out[3 * i] = static_cast<uint8_t>(v);
        out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<uint8_t>(v >> 16);
    }
}

// A TIFF a band of rows at a time: whole strips or tiles per band, so that
// each is decoded once; a strip too large for that a row at a time. An
// image not stored top row first (rare) is read whole at the first call
// instead.
#ifndef ZOZERODE_FUZZ_BOUNDS
constexpr uint64_t SCANLINE_STRIP_RASTER = uint64_t{4} << 20;
#else
// The fuzz build's pages are small (MAX_IMAGE_PIXELS): its strips go a row
// at a time from a small raster on, so that its pages reach that way too.
constexpr uint64_t SCANLINE_STRIP_RASTER = uint64_t{16} << 10;
#endif
class tiff_reader final : public image_reader {
public:
    ~tiff_reader() override
    {
        if (img_begun_)
            lTIFFRGBAImageEnd(&img_);
        l_TIFFfree(raster_);
    }

    bool start(std::span<const uint8_t> data, std::unique_ptr<memory_tiff> file)
    {
        // A line for every TIFF page, with its facts.
        LOG_FROM(LEVEL_DEBUG, "tiff_to_rgb", "TIFF page of %zu bytes", data.size());
        file_ = file ? std::move(file) : std::unique_ptr<memory_tiff>(new (std::nothrow) memory_tiff(data));
        tif_ = file_ ? file_->get() : nullptr;
        errors_at_start_ = ltiff_errors();
        if (!tif_)
            return false;
        uint32_t w = 0, h = 0;
        if (!lTIFFGetField(tif_, uint32_t{TIFFTAG_IMAGEWIDTH}, &w) ||
            !lTIFFGetField(tif_, uint32_t{TIFFTAG_IMAGELENGTH}, &h) || !size_allowed(w, h))
            return false;
        width_ = static_cast<int>(w);
        height_ = static_cast<int>(h);
        uint16_t spp = 1, bps = 1;
        lTIFFGetField(tif_, uint32_t{TIFFTAG_SAMPLESPERPIXEL}, &spp);
        lTIFFGetField(tif_, uint32_t{TIFFTAG_BITSPERSAMPLE}, &bps);
        bilevel_ = spp == 1 && bps == 1;
        uint16_t orientation = ORIENTATION_TOPLEFT;
        lTIFFGetField(tif_, uint32_t{TIFFTAG_ORIENTATION}, &orientation);
        uint32_t layout_rows = h;
        if (lTIFFIsTiled(tif_))
            lTIFFGetField(tif_, uint32_t{TIFFTAG_TILELENGTH}, &layout_rows);
        else
            lTIFFGetField(tif_, uint32_t{TIFFTAG_ROWSPERSTRIP}, &layout_rows);
        whole_ = orientation != ORIENTATION_TOPLEFT || layout_rows == 0;
        // Strips too large to hold as a raster are read a row at a time, in
        // the layouts whose rows are RGB or grey as they stand.
        if (!whole_ && !lTIFFIsTiled(tif_) && uint64_t{layout_rows} * w * 4 > SCANLINE_STRIP_RASTER &&
            scanline_layout()) {
            const uint64_t line = lTIFFScanlineSize64(tif_);
            if (line == 0 || line > uint64_t{w} * 3 + 16)
                return false;
            line_.reset(new (std::nothrow) uint8_t[line]);
            band_rows_ = 16;
            return line_ != nullptr;
        }
        uint64_t band = h;
        if (!whole_) {
            char message[1024] = "";
            if (!lTIFFRGBAImageOK(tif_, message) || !lTIFFRGBAImageBegin(&img_, tif_, 0, message)) {
                LOGE("libtiff: %s", message);
                note_image_fault(image_fault_kind::damaged,
                                 std::string("a TIFF libtiff cannot read (") + message + ")");
                return false;
            }
            img_begun_ = true;
            img_.req_orientation = ORIENTATION_TOPLEFT;
            // Whole strips or tiles, at least 32 rows.
            band = std::min<uint64_t>(h, (31 + uint64_t{layout_rows}) / layout_rows * layout_rows);
        }
        raster_rows_ = static_cast<int>(band);
        band_rows_ = whole_ ? 64 : raster_rows_;
        // The raster, and the strip or tile libtiff decodes into it.
        const uint64_t strip = lTIFFIsTiled(tif_) ? 0 : lTIFFStripSize64(tif_);
        if (!reserve_decode_memory(grant_, band * w * 4 + strip, "raster"))
            return false;
        raster_ = static_cast<uint32_t *>(l_TIFFmalloc(static_cast<tmsize_t>(band * w * 4)));
        return raster_ != nullptr;
    }

    int read_rows(uint8_t *rgb, int max_rows) override
    {
        if (failed_)
            return -1;
        if (line_)
            return read_lines(rgb, max_rows);
        // libtiff reads on past a damaged strip or tile, saying so: the page
        // is damaged all the same.
        if (in_raster_ == 0 && (!fill_raster() || ltiff_errors() != errors_at_start_)) {
            failed_ = true;
            return -1;
        }
        const int rows = std::min(max_rows, in_raster_);
        const uint64_t at = uint64_t{static_cast<uint32_t>(raster_used_)} * static_cast<uint32_t>(width_);
        rgba_to_rgb(raster_ + at, rgb, uint64_t{static_cast<uint32_t>(rows)} * static_cast<uint32_t>(width_));
        raster_used_ += rows;
        in_raster_ -= rows;
        return rows;
    }

    bool finish() override { return !failed_ && next_row_ == height_ && in_raster_ == 0; }

private:
    // Rows of 8-bit RGB, 8-bit grey or bilevel, one sample plane, no extra
    // samples: what a row reader turns into RGB as the raster reader does.
    bool scanline_layout()
    {
        uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, photometric = 0xFFFF, extra = 0;
        uint16_t *extra_types = nullptr;
        lTIFFGetField(tif_, uint32_t{TIFFTAG_SAMPLESPERPIXEL}, &spp);
        lTIFFGetField(tif_, uint32_t{TIFFTAG_BITSPERSAMPLE}, &bps);
        lTIFFGetField(tif_, uint32_t{TIFFTAG_PLANARCONFIG}, &planar);
        lTIFFGetField(tif_, uint32_t{TIFFTAG_EXTRASAMPLES}, &extra, &extra_types);
        if (!lTIFFGetField(tif_, uint32_t{TIFFTAG_PHOTOMETRIC}, &photometric) ||
            planar != PLANARCONFIG_CONTIG || extra != 0)
            return false;
        if (photometric == PHOTOMETRIC_RGB && spp == 3 && bps == 8)
            kind_ = row_kind::rgb;
        else if ((photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && spp == 1 &&
                 (bps == 8 || bps == 1))
            kind_ = bps == 8 ? row_kind::grey : row_kind::bilevel;
        else
            return false;
        white_is_zero_ = photometric == PHOTOMETRIC_MINISWHITE;
        return true;
    }

    // The next rows, each read and turned into RGB on its own.
    int read_lines(uint8_t *rgb, int max_rows)
    {
        const auto w = static_cast<size_t>(width_);
        int done = 0;
        for (; done < max_rows && next_row_ < height_; ++done, ++next_row_) {
            if (lTIFFReadScanline(tif_, line_.get(), static_cast<uint32_t>(next_row_), 0) < 0 ||
                ltiff_errors() != errors_at_start_) {
                failed_ = true;
                return -1;
            }
            uint8_t *out = rgb + static_cast<size_t>(done) * w * 3;
            const uint8_t *in = line_.get();
            const uint8_t flip = white_is_zero_ ? 0xFF : 0;
            switch (kind_) {
            case row_kind::rgb:
                std::memcpy(out, in, w * 3);
                break;
            case row_kind::grey:
                for (size_t x = 0; x < w; ++x)
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x] ^ flip;
                break;
            case row_kind::bilevel:
                for (size_t x = 0; x < w; ++x) {
                    const uint8_t v = ((in[x / 8] >> (7 - x % 8)) & 1) ? 0xFF : 0;
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v ^ flip;
                }
                break;
            }
        }
        return done;
    }

    // Decodes the next band (or, read whole, the image) into the raster.
    bool fill_raster()
    {
        if (next_row_ >= height_)
            return false;
        const auto w = static_cast<uint32_t>(width_);
        int rows = 0;
        if (whole_) {
            if (!lTIFFReadRGBAImageOriented(tif_, w, static_cast<uint32_t>(height_), raster_,
                                            ORIENTATION_TOPLEFT, 0))
                return false;
            rows = height_;
        } else {
            rows = std::min(raster_rows_, height_ - next_row_);
            img_.row_offset = next_row_;
            if (!lTIFFRGBAImageGet(&img_, raster_, w, static_cast<uint32_t>(rows)))
                return false;
        }
        next_row_ += rows;
        in_raster_ = rows;
        raster_used_ = 0;
        return true;
    }

    // Declared first: the image and raster are released before the file.
    std::unique_ptr<memory_tiff> file_;
    TIFF *tif_ = nullptr;
    TIFFRGBAImage img_{};
    bool img_begun_ = false;
    bool whole_ = false;
    bool failed_ = false;
    uint64_t errors_at_start_ = 0;
    uint32_t *raster_ = nullptr;
    int raster_rows_ = 0, in_raster_ = 0, raster_used_ = 0, next_row_ = 0;
    enum class row_kind { rgb, grey, bilevel } kind_ = row_kind::rgb;
    bool white_is_zero_ = false;
    std::unique_ptr<uint8_t[]> line_;
    memory_grant grant_;
};

} // namespace

std::unique_ptr<image_reader> open_tiff_reader(std::span<const uint8_t> data, std::unique_ptr<memory_tiff> file)
{
    std::unique_ptr<tiff_reader> reader(new (std::nothrow) tiff_reader());
    if (!reader || !reader->start(data, std::move(file)))
        return nullptr;
    return reader;
}

std::unique_ptr<image_reader> open_tiff_reader(std::span<const uint8_t> data)
{
    return open_tiff_reader(data, nullptr);
}
