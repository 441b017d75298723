// The PostScript the service prints: the structure of a job's document and
// the text of each page, an image painted over the job's paper.
#include "page.h"

#include "bands.h"
#include "page-text.h"

#include "bounds.h"
#include "helpers.h"
#include "image.h"
#include "image-tiff.h"
#include "jpeg-scan.h"
#include "log.h"
#include "tiff-strips.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

using namespace page_text;

namespace {

page_result write_hex_page(image_reader &reader, const ps_page_area &area, text_out &out)
{
    hex_lines hex(out);
    page_result result = page_result::ok;
    if (!out.put(hex_page_head(reader.width(), reader.height(), area)) ||
        !for_each_band(reader, out, [&](const uint8_t *d, size_t n) { return hex.feed(d, n); }, &result))
        return result == page_result::ok ? page_result::write_failed : result;
    if (!hex.end() || !out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
}

// A JPEG as it came. Its scan is checked on threads of its own while its
// bytes are written; where that check cannot vouch for it, or libjpeg
// warned of its header, libjpeg reads it all (an eighth of its size each
// way) and decides. One found damaged fails here, written, and its job is
// then cancelled in CUPS, so it never reaches the printer.
page_result write_embedded_jpeg(std::span<const uint8_t> image, jpeg_embedding embedding,
                                image_reader &reader, const ps_page_area &area, text_out &out)
{
    const std::unique_ptr<scan_check> check = start_jpeg_scan_check(image);
    ascii85_lines a85(out);
    const std::string decoder =
        "<< /ColorTransform " + std::to_string(embedding.color_transform) + " >> /DCTDecode";
    if (!out.put(compact_page_head(reader.image_width(), reader.image_height(), embedding.components,
                                   decoder.c_str(), area)) ||
        !a85.feed(image.data(), image.size()) || !a85.end() || !out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    // A cancel sent behind the page ends it here as it would mid-decode.
    if (out.stop_requested())
        return page_result::stopped;
    if (check && check->verdict() == scan_verdict::whole && reader.clean_so_far())
        return page_result::ok;
    page_result result = page_result::ok;
    if (!for_each_band(reader, out, [](const uint8_t *, size_t) { return true; }, &result))
        return result;
    return page_result::ok;
}

// A TIFF page's strips as they came, each an image of its own rows in its
// own filter. The strips are checked on threads while their bytes are
// written: a strip found damaged fails the page here, written, and its
// job is then cancelled in CUPS, so it never reaches the printer.
page_result write_tiff_strips(std::span<const uint8_t> image, const tiff_strips &plan,
                              const ps_page_area &area, text_out &out)
{
    // Each checking thread holds a libtiff handle, its codec's state and
    // a row.
    const uint64_t row = (uint64_t{static_cast<unsigned>(plan.width)} * static_cast<unsigned>(plan.components) *
                              static_cast<unsigned>(plan.bits) + 7) / 8;
    const uint64_t per_thread = row + (uint64_t{256} << 10) + 16 * plan.strips.size();
    // A helper for every quarter megabyte of strips, at most seven: a
    // small page is checked sooner than threads are started.
    helper_threads helpers(plan.strips.size() > 1 ? static_cast<unsigned>(std::min<size_t>(7, plan.strip_bytes >> 18)) : 0);
    memory_grant grant;
    if (!reserve_decode_memory(grant, per_thread * (helpers.count() + 1), "strip check"))
        return page_result::bad_image;
    const std::unique_ptr<strip_check> check = start_strip_check(image, plan, helpers.count());
    if (!check)
        return page_result::no_memory;
    const strip_image shape{plan.width, plan.height, plan.components, plan.bits, plan.white_is_zero, plan.decoder};
    if (!out.put(strip_page_head(shape, area)))
        return page_result::write_failed;
    size_t since_asked = 0;
    for (const tiff_strips::strip &s : plan.strips) {
        ascii85_lines a85(out);
        if (!out.put(strip_call(s.first_row, s.rows)) || !a85.feed(image.data() + s.offset, s.length) ||
            !a85.end())
            return page_result::write_failed;
        // A cancel sent meanwhile ends the page between strips.
        since_asked += s.length;
        if (since_asked >= PS_CHUNK_BYTES) {
            since_asked = 0;
            if (out.stop_requested())
                return page_result::stopped;
        }
    }
    if (!out.put(STRIP_PAGE_END) || !out.flush())
        return page_result::write_failed;
    if (out.stop_requested())
        return page_result::stopped;
    return check->whole() ? page_result::ok : page_result::bad_image;
}

// A sink into a malloc'd buffer sized for the whole page up front.
class memory_sink final : public page_sink {
public:
    bool reserve(size_t n)
    {
        data_ = static_cast<char *>(std::malloc(n));
        capacity_ = n;
        return data_ != nullptr;
    }
    bool write(const char *data, size_t n) override
    {
        if (n > capacity_ - size_) {
            const size_t want = std::max(capacity_ * 2, size_ + n);
            auto *grown = static_cast<char *>(std::realloc(data_, want));
            if (!grown)
                return false;
            data_ = grown;
            capacity_ = want;
        }
        std::memcpy(data_ + size_, data, n);
        size_ += n;
        return true;
    }
    char *release(size_t *size)
    {
        *size = size_;
        char *out = data_;
        data_ = nullptr;
        return out;
    }
    ~memory_sink() override { std::free(data_); }

private:
    char *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// An RGB buffer as an image, for the page text of a decoded page.
class rgb_reader final : public image_reader {
public:
    rgb_reader(const uint8_t *rgb, int width, int height) : rgb_(rgb)
    {
        width_ = width;
        height_ = height;
        band_rows_ = 64;
    }
    int read_rows(uint8_t *out, int max_rows) override
    {
        const int rows = std::min(max_rows, height_ - next_);
        const size_t row_bytes = static_cast<size_t>(width_) * 3;
        std::memcpy(out, rgb_ + row_bytes * static_cast<size_t>(next_), row_bytes * static_cast<size_t>(rows));
        next_ += rows;
        return rows;
    }
    bool finish() override { return true; }

private:
    const uint8_t *rgb_;
    int next_ = 0;
};

page_format current_format = page_format::compact;

// A page costs what its image is worth: a few hundred bytes that claim a
// hundred million pixels would fill the scheduler's spool. A bilevel page
// is measured against its own raster of a bit a pixel: a blank fax page of
// a few hundred bytes is an ordinary page.
bool worth_its_size(int width, int height, uint64_t raster, size_t size)
{
    if (raster <= MAX_EXPANSION_FLOOR || raster / MAX_EXPANSION <= size)
        return true;
    LOGE("page of %i x %i pixels from %zu bytes refused: more than %llu times its size", width, height, size,
         static_cast<unsigned long long>(MAX_EXPANSION));
    note_image_fault(image_fault_kind::too_large, std::to_string(width) + " x " + std::to_string(height) +
                                                      " pixels from " + std::to_string(size) + " bytes, more than " +
                                                      std::to_string(MAX_EXPANSION) + " times its size");
    return false;
}

} // namespace

ps_page_area page_area_of_paper(int width, int length, bool landscape)
{
    auto points = [](int hundredths) {
        return static_cast<int>(std::lround(hundredths * 72.0 / 2540.0));
    };
    return {points(width), points(length), landscape};
}

int generate_ps_page(char **out_buf, size_t *out_len, const uint8_t *rgb, int width, int height,
                     const ps_page_area &area)
{
    int64_t n = int64_t{width} * height * 3;
    if (width < 0 || height < 0 || n > INT32_MAX) {
        LOGE("error: %i", -EOVERFLOW);
        return 1;
    }
    // Head (under 256 characters), digits, line feeds, tail.
    const int64_t lines = (n + static_cast<int64_t>(PS_LINE_BYTES) - 1) / static_cast<int64_t>(PS_LINE_BYTES);
    memory_sink sink;
    text_out out(sink, PS_CHUNK_BYTES);
    if (!sink.reserve(static_cast<size_t>(256 + 2 * n + lines + static_cast<int64_t>(sizeof PS_TAIL))) ||
        !out.start()) {
        LOGE("error: %i", -ENOMEM);
        return 1;
    }
    rgb_reader reader(rgb, width, height);
    if (write_hex_page(reader, area, out) != page_result::ok) {
        LOGE("error: %i", -ENOMEM);
        return 1;
    }
    *out_buf = sink.release(out_len);
    return 0;
}

page_result write_ps_page(std::span<const uint8_t> image, const ps_page_area &area,
                          page_format format, page_sink &sink, int language_level)
{
    // A TIFF whose strips PostScript reads goes in as its strips.
    std::unique_ptr<image_reader> reader;
    if (format == page_format::compact && is_tiff(image)) {
        start_image(image_kind::tiff);
        std::unique_ptr<memory_tiff> file(new (std::nothrow) memory_tiff(image));
        if (!file)
            return page_result::no_memory;
        const tiff_strips plan = plan_tiff_strips(file->get(), image, language_level);
        if (plan.components != 0) {
            LOG_FROM(LEVEL_DEBUG, "tiff_to_rgb", "TIFF page of %zu bytes: %i x %i, %zu strips as they are",
                     image.size(), plan.width, plan.height, plan.strips.size());
            if (!size_allowed(static_cast<uint64_t>(plan.width), static_cast<uint64_t>(plan.height)) ||
                !worth_its_size(plan.width, plan.height, plan.raster_bytes(), image.size()))
                return page_result::bad_image;
            text_out out(sink, PS_CHUNK_BYTES);
            if (!out.start())
                return page_result::no_memory;
            return write_tiff_strips(image, plan, area, out);
        }
        reader = open_tiff_reader(image, std::move(file));
        if (!reader)
            return page_result::bad_image;
    }
    // A JPEG that goes in as it came is only checked, not decoded in full.
    const jpeg_embedding embedding =
        format == page_format::compact && !reader ? jpeg_embeddable(image) : jpeg_embedding{};
    if (!reader)
        reader = embedding.components ? open_jpeg_check(image) : open_image(image);
    if (!reader)
        return page_result::bad_image;
    if (!worth_its_size(reader->image_width(), reader->image_height(), reader->raster_bytes(), image.size()))
        return page_result::bad_image;
    text_out out(sink, PS_CHUNK_BYTES);
    if (!out.start())
        return page_result::no_memory;
    if (format == page_format::hex)
        return write_hex_page(*reader, area, out);
    if (embedding.components != 0)
        return write_embedded_jpeg(image, embedding, *reader, area, out);
    return write_banded_page(*reader, area, out, language_level >= 3);
}

void set_page_format(page_format format)
{
    current_format = format;
}

page_format page_format_in_use()
{
    return current_format;
}

namespace {

// The document around its pages: header comments, and an empty prolog and
// setup section, into which CUPS's PostScript filter puts the job's
// features (paper, trays, duplex) ahead of the first page. Each page is
// preceded by a page comment; the trailer gives the page count.
constexpr char DOC_HEADER[] = "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n"
                              "%%BeginProlog\n%%EndProlog\n%%BeginSetup\n%%EndSetup\n";

} // namespace

std::string_view ps_document_header()
{
    return {DOC_HEADER, sizeof DOC_HEADER - 1};
}

std::string ps_page_comment(uint32_t page)
{
    return "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\n";
}

std::string ps_document_trailer(uint32_t pages)
{
    return "%%Trailer\n%%Pages: " + std::to_string(pages) + "\n%%EOF\n";
}
