// Page image decoding: a JPEG or TIFF page held in memory to packed RGB,
// whole or a band of rows at a time.
#include "image.h"

#include "image-tiff.h"

#include "testing.h"

#include "bounds.h"
#include "jpeg-markers.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

bool own_jpeg_source = false;

// Everything the libjpeg callbacks need, reached through the record's
// client_data. libjpeg errors longjmp back to the reader's call into it.
struct jpeg_context {
    std::jmp_buf env;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
};

// A progressive JPEG can hold any number of scans, each a pass over the
// whole image: a small file of thousands costs minutes of decoding. No
// real encoder writes more than a few dozen.
constexpr int MAX_JPEG_SCANS = 500;

void jpeg_progress(j_common_ptr cinfo)
{
    auto *record = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int scan = ljpeg_input_scan_number(record);
    if (scan > MAX_JPEG_SCANS) {
        LOGE("JPEG of more than %i scans refused", MAX_JPEG_SCANS);
        note_image_fault(image_fault_kind::too_large,
                         "a JPEG of more than " + std::to_string(MAX_JPEG_SCANS) + " scans");
        auto *ctx = static_cast<jpeg_context *>(*ljpeg_client_data(record));
        std::longjmp(ctx->env, 1);
    }
}

// Fatal libjpeg errors return to the reader instead of ending the process.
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
    note_image_fault(image_fault_kind::damaged, std::string("damaged JPEG (") + text + ")");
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

// A JPEG a band of scanlines at a time. A libjpeg error longjmps back into
// the method that called the library, whose locals are all trivially
// destructible (those changed after the setjmp are volatile).
class jpeg_reader final : public image_reader {
public:
    ~jpeg_reader() override
    {
        if (zeroed_)
            ljpeg_destroy_decompress(record_);
        ljpeg_free(record_);
        ljpeg_free(err_);
    }

    // Reads the header and starts the decompression; false (logged) when
    // the image cannot be decoded or is too large.
    explicit jpeg_reader(bool check_only = false) : check_only_(check_only) {}

    bool start(std::span<const uint8_t> data)
    {
        record_ = ljpeg_new_decompress();
        err_ = ljpeg_new_error_mgr();
        if (!record_ || !err_) {
            LOGE("unable to create structure");
            return false;
        }
        if (setjmp(ctx_.env) != 0)
            return false;
        std::memset(record_, 0, ljpeg_decompress_size());
        zeroed_ = true;
        *ljpeg_err(record_) = ljpeg_std_error(err_);
        err_->error_exit = jpeg_error_exit;
        err_->output_message = jpeg_output_message;
        // The error handler finds its way back through client_data, which
        // the create call keeps: an error raised while it runs returns too.
        *ljpeg_client_data(record_) = &ctx_;
        ljpeg_create_decompress(record_);
        ctx_.progress = {};
        ctx_.progress.progress_monitor = jpeg_progress;
        *ljpeg_progress(record_) = &ctx_.progress;
        if (ljpeg_has_mem_src() && !own_jpeg_source) {
            ljpeg_mem_src(record_, data.data(), static_cast<unsigned long>(data.size()));
        } else {
            ctx_.src.next_input_byte = data.data();
            ctx_.src.bytes_in_buffer = data.size();
            ctx_.src.init_source = src_init;
            ctx_.src.fill_input_buffer = src_fill;
            ctx_.src.skip_input_data = src_skip;
            ctx_.src.resync_to_restart = src_resync;
            ctx_.src.term_source = src_term;
            *ljpeg_src(record_) = &ctx_.src;
        }
        if (ljpeg_read_header(record_, TRUE) != JPEG_HEADER_OK ||
            !size_allowed(ljpeg_image_width(record_), ljpeg_image_height(record_)) ||
            !reserve_decode_memory(grant_, jpeg_coefficient_bytes(data), "coefficients"))
            return false;
        image_width_ = static_cast<int>(ljpeg_image_width(record_));
        image_height_ = static_cast<int>(ljpeg_image_height(record_));
        if (check_only_)
            ljpeg_check_only(record_);
        if (!ljpeg_start_decompress(record_))
            return false;
        const unsigned w = ljpeg_output_width(record_), h = ljpeg_output_height(record_);
        components_ = ljpeg_output_components(record_);
        if (!size_allowed(w, h) || (components_ != 1 && components_ != 3 && components_ != 4))
            return false;
        if (components_ != 3) {
            row_.reset(new (std::nothrow) uint8_t[uint64_t{w} * static_cast<unsigned>(components_)]);
            if (!row_)
                return false;
        }
        width_ = static_cast<int>(w);
        height_ = static_cast<int>(h);
        band_rows_ = 16;
        return true;
    }

    int read_rows(uint8_t *rgb, int max_rows) override
    {
        if (failed_)
            return -1;
        if (setjmp(ctx_.env) != 0) {
            failed_ = true;
            return -1;
        }
        volatile int done = 0;
        const size_t row_bytes = static_cast<size_t>(width_) * 3;
        while (done < max_rows && ljpeg_output_scanline(record_) < static_cast<unsigned>(height_)) {
            uint8_t *target = rgb + row_bytes * static_cast<size_t>(done);
            JSAMPROW rows[1] = {components_ == 3 ? target : row_.get()};
            // Corrupt data is only warned about by libjpeg, which then
            // paints what is missing grey: such a page is damaged.
            if (ljpeg_read_scanlines(record_, rows, 1) != 1 || err_->num_warnings > 0) {
                failed_ = true;
                return -1;
            }
            if (components_ != 3)
                row_to_rgb(row_.get(), target, static_cast<unsigned>(width_), components_);
            done = done + 1;
        }
        return done;
    }

    bool clean_so_far() const override { return !failed_ && err_ && err_->num_warnings == 0; }

    // A decompression whose rows were not all read is abandoned, not finished.
    bool finish() override
    {
        if (failed_ || ljpeg_output_scanline(record_) < static_cast<unsigned>(height_))
            return false;
        if (setjmp(ctx_.env) != 0) {
            failed_ = true;
            return false;
        }
        ljpeg_finish_decompress(record_);
        return err_->num_warnings == 0;
    }

private:
    j_decompress_ptr record_ = nullptr;
    jpeg_error_mgr *err_ = nullptr;
    jpeg_context ctx_;
    bool check_only_ = false;
    bool zeroed_ = false;
    bool failed_ = false;
    int components_ = 0;
    std::unique_ptr<uint8_t[]> row_;
    memory_grant grant_;
};

// Decodes every row of a reader into one RGB buffer.
uint8_t *read_whole(image_reader &reader, int *width, int *height)
{
    const uint64_t row_bytes = uint64_t{static_cast<uint32_t>(reader.width())} * 3;
    auto *out = static_cast<uint8_t *>(std::malloc(row_bytes * static_cast<uint32_t>(reader.height())));
    if (!out)
        return nullptr;
    for (int row = 0; row < reader.height();) {
        const int rows = reader.read_rows(out + row_bytes * static_cast<uint32_t>(row),
                                          std::max(1, reader.band_rows()));
        if (rows <= 0) {
            std::free(out);
            return nullptr;
        }
        row += rows;
    }
    if (!reader.finish()) {
        std::free(out);
        return nullptr;
    }
    *width = reader.width();
    *height = reader.height();
    return out;
}

template <typename Reader, typename... Args>
std::unique_ptr<image_reader> started(std::span<const uint8_t> data, Args... args)
{
    std::unique_ptr<Reader> reader(new (std::nothrow) Reader(args...));
    if (!reader || !reader->start(data))
        return nullptr;
    return reader;
}

bool is_jpeg(std::span<const uint8_t> d)
{
    return d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8;
}

} // namespace

bool is_tiff(std::span<const uint8_t> d)
{
    return d.size() >= 4 &&
           (std::memcmp(d.data(), "II*\0", 4) == 0 || std::memcmp(d.data(), "MM\0*", 4) == 0);
}

void image_use_own_jpeg_source(bool on)
{
    own_jpeg_source = on;
}

std::unique_ptr<image_reader> open_image(std::span<const uint8_t> data)
{
    if (is_jpeg(data)) {
        start_image(image_kind::jpeg);
        return started<jpeg_reader>(data);
    }
    if (is_tiff(data)) {
        start_image(image_kind::tiff);
        return open_tiff_reader(data);
    }
    start_image(image_kind::none);
    LOG_FROM(LEVEL_ERROR, "image_to_rgb", "unknown type");
    return nullptr;
}

std::unique_ptr<image_reader> open_jpeg_check(std::span<const uint8_t> data)
{
    if (!is_jpeg(data)) {
        start_image(image_kind::none);
        LOG_FROM(LEVEL_ERROR, "image_to_rgb", "unknown type");
        return nullptr;
    }
    start_image(image_kind::jpeg);
    return started<jpeg_reader>(data, true);
}

jpeg_embedding jpeg_embeddable(std::span<const uint8_t> data)
{
    if (!is_jpeg(data))
        return {};
    bool jfif = false, adobe = false;
    int transform = -1;
    jpeg_embedding found;
    walk_jpeg_header(data, [&](uint8_t marker, const uint8_t *segment, size_t length) {
        if (marker == 0xE0 && length >= 7 && std::memcmp(segment, "JFIF", 5) == 0)
            jfif = true;
        // "Adobe", version (2), flags0 (2), flags1 (2), transform (1).
        if (marker == 0xEE && length >= 14 && std::memcmp(segment, "Adobe", 5) == 0) {
            adobe = true;
            transform = segment[11];
        }
        if (marker == 0xDA)
            return true;
        if (!is_frame_marker(marker))
            return false;
        if (marker != 0xC0 || length < 8 || segment[0] != 8)
            return true;
        const int components = segment[5];
        if (components == 1) {
            found = {1, 0};
            return true;
        }
        // libjpeg takes a JFIF marker for YCbCr before an Adobe one; a
        // PostScript interpreter lets the Adobe marker's transform win
        // over anything it is told. Only where the two agree is the
        // colour certain.
        if (components != 3 || (adobe && transform != 0 && transform != 1) || (adobe && jfif && transform != 1))
            return true;
        if (adobe)
            found = {3, transform};
        else if (jfif)
            found = {3, 1};
        return true;
    });
    return found;
}

uint64_t jpeg_coefficient_bytes(std::span<const uint8_t> data)
{
    if (!is_jpeg(data))
        return 0;
    struct component {
        unsigned h, v;
    };
    std::vector<component> comps;
    uint64_t width = 0, height = 0, bytes = 0;
    bool progressive = false;
    walk_jpeg_header(data, [&](uint8_t marker, const uint8_t *segment, size_t length) {
        if (is_frame_marker(marker) && comps.empty()) {
            if (length < 8 || length < 8 + 3 * size_t{segment[5]})
                return true;
            height = uint64_t{segment[1]} << 8 | segment[2];
            width = uint64_t{segment[3]} << 8 | segment[4];
            for (unsigned i = 0; i < segment[5]; ++i) {
                const uint8_t hv = segment[6 + 3 * i + 1];
                comps.push_back({std::max(1u, unsigned{hv} >> 4), std::max(1u, unsigned{hv} & 15u)});
            }
            progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            return false;
        }
        if (marker != 0xDA)
            return false;
        // One scan with every component needs no whole-image buffer.
        if (comps.empty() || (!progressive && length >= 3 && segment[0] >= comps.size()))
            return true;
        unsigned max_h = 1, max_v = 1;
        for (const component &c : comps) {
            max_h = std::max(max_h, c.h);
            max_v = std::max(max_v, c.v);
        }
        for (const component &c : comps) {
            const uint64_t bw = (width * c.h + 8 * max_h - 1) / (8 * max_h);
            const uint64_t bh = (height * c.v + 8 * max_v - 1) / (8 * max_v);
            bytes += (bw + c.h - 1) / c.h * c.h * ((bh + c.v - 1) / c.v * c.v) * 64 * sizeof(JCOEF);
        }
        return true;
    });
    return bytes;
}

uint8_t *image_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height)
{
    std::unique_ptr<image_reader> reader = open_image({data, static_cast<size_t>(length)});
    return reader ? read_whole(*reader, width, height) : nullptr;
}

uint8_t *jpeg_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height)
{
    auto reader = started<jpeg_reader>({data, static_cast<size_t>(length)});
    return reader ? read_whole(*reader, width, height) : nullptr;
}

uint8_t *tiff_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height)
{
    auto reader = open_tiff_reader({data, static_cast<size_t>(length)});
    return reader ? read_whole(*reader, width, height) : nullptr;
}
