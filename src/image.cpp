// Page image decoding: a JPEG or TIFF page held in memory to packed RGB.
#include "image.h"

#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool own_jpeg_source = false;

// Everything the libjpeg callbacks need, reached through the record's
// client_data. All members are trivially destructible: libjpeg errors
// longjmp back into jpeg_to_rgb.
struct jpeg_context {
    std::jmp_buf env;
    jpeg_source_mgr src;
};

// Fatal libjpeg errors return to jpeg_to_rgb instead of ending the process.
void jpeg_error_exit(j_common_ptr cinfo)
{
    cinfo->err->output_message(cinfo);
    auto *ctx = static_cast<jpeg_context *>(cinfo->client_data);
    std::longjmp(ctx->env, 1);
}

// libjpeg's messages (errors and warnings on damaged data) go to the log.
void jpeg_output_message(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    LOGW("libjpeg: %s", text);
}

// The memory source used where the library has none: the whole stream is
// the one buffer; reading past its end yields an end-of-image marker.
void src_init(j_decompress_ptr) {}
void src_term(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr cinfo)
{
    static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
    jpeg_source_mgr *src = *ljpeg_src(cinfo);
    src->next_input_byte = eoi;
    src->bytes_in_buffer = sizeof eoi;
    return TRUE;
}

void src_skip(j_decompress_ptr cinfo, long num_bytes)
{
    jpeg_source_mgr *src = *ljpeg_src(cinfo);
    if (num_bytes <= 0)
        return;
    if (static_cast<unsigned long>(num_bytes) >= src->bytes_in_buffer) {
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        src_fill(cinfo);
        return;
    }
    src->next_input_byte += num_bytes;
    src->bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

boolean src_resync(j_decompress_ptr cinfo, int desired)
{
    return ljpeg_resync_to_restart(cinfo, desired);
}

// True when a width x height page is within the decoder's bounds.
bool size_allowed(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
           width * height <= MAX_IMAGE_PIXELS;
}

// One decoded row of `components` bytes a pixel to RGB.
void row_to_rgb(const uint8_t *in, uint8_t *out, unsigned width, int components)
{
    if (components == 1) {
        for (unsigned x = 0; x < width; ++x) {
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        }
        return;
    }
    // Four components: CMYK as Adobe writes it, with inverted values.
    for (unsigned x = 0; x < width; ++x) {
        unsigned c = in[4 * x], m = in[4 * x + 1], y = in[4 * x + 2], k = in[4 * x + 3];
        out[3 * x] = static_cast<uint8_t>(c * k / 255);
        out[3 * x + 1] = static_cast<uint8_t>(m * k / 255);
        out[3 * x + 2] = static_cast<uint8_t>(y * k / 255);
    }
}

// The in-memory TIFF client.
struct mem_tiff {
    const uint8_t *data;
    uint64_t size;
    uint64_t pos;
};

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

void image_use_own_jpeg_source(bool on)
{
    own_jpeg_source = on;
}

uint8_t *image_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height)
{
    if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8)
        return jpeg_to_rgb(data, length, width, height);
    if (length >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0))
        return tiff_to_rgb(data, length, width, height);
    LOGE("unknown type");
    return nullptr;
}

// Every local here is trivially destructible, and those changed after
// setjmp are volatile: a libjpeg error longjmps back to the setjmp below.
uint8_t *jpeg_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height)
{
    j_decompress_ptr record = ljpeg_new_decompress();
    jpeg_error_mgr *err = ljpeg_new_error_mgr();
    if (!record || !err) {
        LOGE("unable to create structure");
        ljpeg_free(record);
        ljpeg_free(err);
        return nullptr;
    }
    jpeg_context ctx;
    uint8_t *volatile out = nullptr;
    uint8_t *volatile row = nullptr;

    if (setjmp(ctx.env) != 0) {
        ljpeg_destroy_decompress(record);
        ljpeg_free(record);
        ljpeg_free(err);
        std::free(out);
        std::free(row);
        return nullptr;
    }

    std::memset(record, 0, ljpeg_decompress_size());
    *ljpeg_err(record) = ljpeg_std_error(err);
    err->error_exit = jpeg_error_exit;
    err->output_message = jpeg_output_message;
    ljpeg_create_decompress(record);
    *ljpeg_client_data(record) = &ctx;
    if (ljpeg_has_mem_src() && !own_jpeg_source) {
        ljpeg_mem_src(record, data, static_cast<unsigned long>(length));
    } else {
        ctx.src.next_input_byte = data;
        ctx.src.bytes_in_buffer = static_cast<size_t>(length);
        ctx.src.init_source = src_init;
        ctx.src.fill_input_buffer = src_fill;
        ctx.src.skip_input_data = src_skip;
        ctx.src.resync_to_restart = src_resync;
        ctx.src.term_source = src_term;
        *ljpeg_src(record) = &ctx.src;
    }

    bool ok = ljpeg_read_header(record, TRUE) == JPEG_HEADER_OK &&
              size_allowed(ljpeg_image_width(record), ljpeg_image_height(record)) &&
              ljpeg_start_decompress(record);
    unsigned w = ok ? ljpeg_output_width(record) : 0;
    unsigned h = ok ? ljpeg_output_height(record) : 0;
    int components = ok ? ljpeg_output_components(record) : 0;
    ok = ok && size_allowed(w, h) && (components == 1 || components == 3 || components == 4);
    if (ok) {
        out = static_cast<uint8_t *>(std::malloc(uint64_t{w} * h * 3));
        if (components != 3)
            row = static_cast<uint8_t *>(std::malloc(uint64_t{w} * static_cast<unsigned>(components)));
        ok = out && (components == 3 || row);
    }
    while (ok && ljpeg_output_scanline(record) < h) {
        uint8_t *target = out + uint64_t{ljpeg_output_scanline(record)} * w * 3;
        JSAMPROW rows[1] = {components == 3 ? target : row};
        if (ljpeg_read_scanlines(record, rows, 1) != 1) {
            ok = false;
            break;
        }
        if (components != 3)
            row_to_rgb(row, target, w, components);
    }
    // A decompression whose rows were not all read is abandoned, not finished.
    if (ok)
        ljpeg_finish_decompress(record);
    ljpeg_destroy_decompress(record);
    ljpeg_free(record);
    ljpeg_free(err);
    std::free(row);
    if (!ok) {
        std::free(out);
        return nullptr;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return out;
}

uint8_t *tiff_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height)
{
    LOGS("%s", "");
    mem_tiff state{data, length, 0};
    TIFF *tif = lTIFFClientOpen("MemTIFF", "r", &state, mem_tiff_read, mem_tiff_write,
                                mem_tiff_seek, mem_tiff_close, mem_tiff_size, mem_tiff_map,
                                mem_tiff_unmap);
    if (!tif)
        return nullptr;
    uint32_t w = 0, h = 0;
    if (!lTIFFGetField(tif, uint32_t{256}, &w) || !lTIFFGetField(tif, uint32_t{257}, &h) ||
        !size_allowed(w, h)) {
        lTIFFClose(tif);
        return nullptr;
    }
    const uint64_t pixels = uint64_t{w} * h;
    auto *raster = static_cast<uint32_t *>(l_TIFFmalloc(static_cast<tmsize_t>(pixels * 4)));
    if (!raster) {
        lTIFFClose(tif);
        return nullptr;
    }
    uint8_t *out = nullptr;
    if (lTIFFReadRGBAImageOriented(tif, w, h, raster, ORIENTATION_TOPLEFT, 0))
        out = static_cast<uint8_t *>(std::malloc(pixels * 3));
    if (out) {
        for (uint64_t i = 0; i < pixels; ++i) {
            uint32_t v = raster[i];
            out[3 * i] = static_cast<uint8_t>(v);
            out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
            out[3 * i + 2] = static_cast<uint8_t>(v >> 16);
        }
        *width = static_cast<int>(w);
        *height = static_cast<int>(h);
    }
    l_TIFFfree(raster);
    lTIFFClose(tif);
    return out;
}
