// A TIFF page's strips as they came, and their check on several threads.
#include "tiff-strips.h"

#include "image-tiff.h"
#include "tiff-wrapper.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// An LZW strip as TIFF writes it now: codes most significant bit first,
// led by the clear code (1 0000 0000). The old coding, least significant
// bit first, which PostScript does not read, starts 00 and an odd byte.
bool lzw_strip_starts_clear(std::span<const uint8_t> strip)
{
    return strip.size() >= 2 && strip[0] == 0x80 && (strip[1] & 0x80) == 0;
}

// A zlib stream's two-byte header, as FlateDecode reads it.
bool zlib_header(std::span<const uint8_t> strip)
{
    return strip.size() >= 2 && (strip[0] & 0x0F) == 8 && (strip[0] >> 4) <= 7 &&
           ((strip[0] << 8) | strip[1]) % 31 == 0;
}

// PackBits and RunLengthDecode differ in one code: 128 is TIFF's no-op
// and PostScript's end of data. A strip that uses it goes decoded.
bool packbits_without_noop(std::span<const uint8_t> strip)
{
    size_t at = 0;
    while (at < strip.size()) {
        const uint8_t n = strip[at];
        if (n == 128)
            return false;
        at += n < 128 ? size_t{n} + 2 : 2;
    }
    return true;
}

template <typename T>
T field_or(TIFF *tif, uint32_t tag, T fallback)
{
    T value = fallback;
    return lTIFFGetField(tif, tag, &value) ? value : fallback;
}

// The filter for the page's compression, or "" where PostScript of that
// level has none that reads it as libtiff does.
std::string strip_decoder(TIFF *tif, uint16_t compression, int level, int width, int components, int bits)
{
    const uint16_t predictor =
        compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                compression == COMPRESSION_DEFLATE
            ? field_or<uint16_t>(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE)
            : PREDICTOR_NONE;
    // TIFF's horizontal differencing is the predictor of Level 3's LZW and
    // Flate filters; for 8-bit samples only.
    std::string params;
    if (predictor == PREDICTOR_HORIZONTAL) {
        if (level < 3 || bits != 8)
            return "";
        params = "<< /Predictor 2 /Colors " + std::to_string(components) + " /BitsPerComponent 8 /Columns " +
                 std::to_string(width) + " >> ";
    } else if (predictor != PREDICTOR_NONE) {
        return "";
    }
    // Fax codings: libtiff's decode gives 1 for black, as the filter does
    // with BlackIs1; the page's photometric then reads the bits as it does
    // those of any other bilevel page. The filter stops after the strip's
    // rows, taking end-of-line codes where they are and not asking for them.
    const std::string fax = "<< /Columns " + std::to_string(width) + " /Rows r /BlackIs1 true /EndOfBlock false";
    switch (compression) {
    case COMPRESSION_LZW:
        return params + "/LZWDecode";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return level >= 3 ? params + "/FlateDecode" : "";
    case COMPRESSION_PACKBITS:
        return "/RunLengthDecode";
    case COMPRESSION_CCITTFAX3: {
        const uint32_t options = field_or<uint32_t>(tif, TIFFTAG_GROUP3OPTIONS, 0);
        return fax + ((options & GROUP3OPT_2DENCODING) ? " /K 1" : " /K 0") +
               ((options & GROUP3OPT_UNCOMPRESSED) ? " /Uncompressed true" : "") + " >> /CCITTFaxDecode";
    }
    case COMPRESSION_CCITTFAX4: {
        const uint32_t options = field_or<uint32_t>(tif, TIFFTAG_GROUP4OPTIONS, 0);
        return fax + " /K -1" + ((options & GROUP4OPT_UNCOMPRESSED) ? " /Uncompressed true" : "") +
               " >> /CCITTFaxDecode";
    }
    default:
        return "";
    }
}

// Whether a strip's bytes are what the filter reads from their start.
bool strip_readable(uint16_t compression, std::span<const uint8_t> strip)
{
    switch (compression) {
    case COMPRESSION_LZW:
        return lzw_strip_starts_clear(strip);
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return zlib_header(strip);
    case COMPRESSION_PACKBITS:
        return packbits_without_noop(strip);
    default:
        return true;
    }
}

} // namespace

uint64_t tiff_strips::raster_bytes() const
{
    const uint64_t w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
    return bits == 1 ? (w + 7) / 8 * h : w * h * static_cast<unsigned>(components);
}

tiff_strips plan_tiff_strips(TIFF *tif, std::span<const uint8_t> data, int language_level)
{
    const int level = language_level > 0 ? language_level : 2;
    uint32_t w = 0, h = 0;
    if (!tif || lTIFFIsTiled(tif) || !lTIFFGetField(tif, uint32_t{TIFFTAG_IMAGEWIDTH}, &w) ||
        !lTIFFGetField(tif, uint32_t{TIFFTAG_IMAGELENGTH}, &h) || w == 0 || h == 0 || w > INT_MAX ||
        h > INT_MAX)
        return {};
    const auto spp = field_or<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const auto bps = field_or<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    const auto planar = field_or<uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const auto orientation = field_or<uint16_t>(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    const auto fill_order = field_or<uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    const auto sample_format = field_or<uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const auto compression = field_or<uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    uint16_t photometric = 0xFFFF, extra = 0;
    uint16_t *extra_types = nullptr;
    lTIFFGetField(tif, uint32_t{TIFFTAG_EXTRASAMPLES}, &extra, &extra_types);
    if (!lTIFFGetField(tif, uint32_t{TIFFTAG_PHOTOMETRIC}, &photometric) || extra != 0 ||
        orientation != ORIENTATION_TOPLEFT || fill_order != FILLORDER_MSB2LSB || sample_format != SAMPLEFORMAT_UINT ||
        (spp != 1 && planar != PLANARCONFIG_CONTIG))
        return {};
    tiff_strips plan;
    const bool rgb = photometric == PHOTOMETRIC_RGB && spp == 3 && bps == 8;
    const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                      spp == 1 && (bps == 8 || bps == 1);
    if (!rgb && !grey)
        return {};
    plan.width = static_cast<int>(w);
    plan.height = static_cast<int>(h);
    plan.bits = bps;
    plan.white_is_zero = photometric == PHOTOMETRIC_MINISWHITE;
    const bool fax = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
    if (fax && bps != 1)
        return {};
    plan.decoder = strip_decoder(tif, compression, level, plan.width, spp, bps);
    if (plan.decoder.empty())
        return {};
    const uint32_t per_strip = std::min(field_or<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, h), h);
    uint64_t *offsets = nullptr, *counts = nullptr;
    if (per_strip == 0 || !lTIFFGetField(tif, uint32_t{TIFFTAG_STRIPOFFSETS}, &offsets) ||
        !lTIFFGetField(tif, uint32_t{TIFFTAG_STRIPBYTECOUNTS}, &counts) || !offsets || !counts)
        return {};
    const uint32_t strips = (h - 1) / per_strip + 1;
    if (lTIFFNumberOfStrips(tif) < strips)
        return {};
    // The strips' bytes, all told, lie within the file: strips that claim
    // the same bytes again would make a document far larger than the page.
    try {
        plan.strips.reserve(strips);
        for (uint32_t i = 0; i < strips; ++i) {
            if (counts[i] == 0 || offsets[i] > data.size() || counts[i] > data.size() - offsets[i])
                return {};
            plan.strip_bytes += static_cast<size_t>(counts[i]);
            if (plan.strip_bytes > data.size())
                return {};
            const tiff_strips::strip s{static_cast<size_t>(offsets[i]), static_cast<size_t>(counts[i]),
                                       static_cast<int>(i * per_strip),
                                       static_cast<int>(std::min(per_strip, h - i * per_strip))};
            if (!strip_readable(compression, data.subspan(s.offset, s.length)))
                return {};
            plan.strips.push_back(s);
        }
    } catch (const std::bad_alloc &) {
        return {};
    }
    plan.components = spp;
    return plan;
}

namespace {

// Strips handed out one at a time to whichever thread asks next; each
// thread reads through a libtiff handle of its own, a row at a time, so a
// strip of any size costs a row of memory. The handles are opened before
// the check starts counting libtiff's messages, and quietly: what libtiff
// says of the file itself it said when the page was opened.
class threaded_check final : public strip_check {
public:
    threaded_check(std::span<const uint8_t> data, const tiff_strips &plan) : data_(data), plan_(plan) {}
    ~threaded_check() override
    {
        stop_.store(true);
        join();
    }
    // Opens a handle for this thread and each helper; false when not even
    // this thread's can be had.
    bool open(unsigned helpers)
    {
        const tiff_quiet quiet;
        for (unsigned i = 0; i <= helpers; ++i) {
            auto file = std::make_unique<memory_tiff>(data_);
            if (!file->get())
                break;
            files_.push_back(std::move(file));
        }
        messages_before_ = ltiff_messages();
        return !files_.empty();
    }
    void start()
    {
        try {
            workers_.reserve(files_.size() - 1);
            for (size_t i = 1; i < files_.size(); ++i)
                workers_.emplace_back([this, i] { run(files_[i]->get()); });
        } catch (const std::system_error &) {
        }
    }
    bool whole() override
    {
        run(files_.front()->get());
        join();
        return !failed_.load() && ltiff_messages() == messages_before_;
    }

private:
    void run(TIFF *tif)
    {
        std::vector<uint8_t> row;
        try {
            row.resize(lTIFFScanlineSize64(tif));
        } catch (const std::bad_alloc &) {
        }
        if (row.empty()) {
            failed_.store(true);
            return;
        }
        for (;;) {
            const size_t i = next_.fetch_add(1);
            if (i >= plan_.strips.size())
                return;
            const tiff_strips::strip &s = plan_.strips[i];
            for (int y = s.first_row; y < s.first_row + s.rows; ++y) {
                if (stop_.load(std::memory_order_relaxed) || failed_.load(std::memory_order_relaxed))
                    return;
                if (lTIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
                    failed_.store(true);
                    return;
                }
            }
        }
    }
    void join()
    {
        for (std::thread &t : workers_)
            if (t.joinable())
                t.join();
    }

    std::span<const uint8_t> data_;
    const tiff_strips &plan_;
    std::vector<std::unique_ptr<memory_tiff>> files_;
    uint64_t messages_before_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false}, stop_{false};
    std::vector<std::thread> workers_;
};

} // namespace

std::unique_ptr<strip_check> start_strip_check(std::span<const uint8_t> data, const tiff_strips &plan,
                                               unsigned threads)
{
    try {
        auto check = std::make_unique<threaded_check>(data, plan);
        const size_t helpers = std::min<size_t>(threads, plan.strips.size() > 0 ? plan.strips.size() - 1 : 0);
        if (!check->open(static_cast<unsigned>(helpers)))
            return nullptr;
        check->start();
        return check;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
