// The PostScript the service prints: the structure of a job's document and
// the text of each page, an image painted over the job's paper.
#include "page.h"

#include "bounds.h"
#include "image.h"
#include "jpeg-scan.h"
#include "log.h"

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

namespace {

// Two uppercase hexadecimal digits for every byte value.
struct hex_pairs {
    char digits[512];
    constexpr hex_pairs() : digits()
    {
        constexpr char hex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            digits[2 * b] = hex[b >> 4];
            digits[2 * b + 1] = hex[b & 15];
        }
    }
};
constexpr hex_pairs hex_table;

constexpr size_t PS_LINE_BYTES = 96; // 32 pixels
constexpr char PS_TAIL[] = "\nshowpage\ngrestore\n";

// Text on its way to a sink, in pieces of the buffer's size.
class text_out {
public:
    text_out(page_sink &sink, size_t capacity) : sink_(sink), capacity_(capacity) {}
    bool stop_requested() { return sink_.stop_requested(); }
    bool start()
    {
        buf_.reset(new (std::nothrow) char[capacity_]);
        return static_cast<bool>(buf_);
    }
    // Room for `n` more characters (at most the capacity); null once the
    // sink has failed.
    char *room(size_t n)
    {
        if (used_ + n > capacity_ && !flush())
            return nullptr;
        return buf_.get() + used_;
    }
    void used(size_t n) { used_ += n; }
    bool put(std::string_view text)
    {
        while (!text.empty()) {
            const size_t n = std::min(text.size(), capacity_);
            char *at = room(n);
            if (!at)
                return false;
            std::memcpy(at, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
        return true;
    }
    bool flush()
    {
        if (failed_)
            return false;
        if (used_ != 0 && !sink_.write(buf_.get(), used_))
            failed_ = true;
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    page_sink &sink_;
    const size_t capacity_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    bool failed_ = false;
};

// Image data as lines of 192 uppercase hexadecimal digits (96 bytes); the
// last line may be shorter.
class hex_lines {
public:
    explicit hex_lines(text_out &out) : out_(out) {}
    bool feed(const uint8_t *data, size_t n)
    {
        while (n > 0) {
            const size_t k = std::min(n, PS_LINE_BYTES - in_line_);
            char *at = out_.room(2 * k + 1);
            if (!at)
                return false;
            for (size_t i = 0; i < k; ++i)
                std::memcpy(at + 2 * i, hex_table.digits + 2 * data[i], 2);
            size_t written = 2 * k;
            in_line_ += k;
            if (in_line_ == PS_LINE_BYTES) {
                at[written++] = '\n';
                in_line_ = 0;
            }
            out_.used(written);
            data += k;
            n -= k;
        }
        return true;
    }
    // Ends a partial last line.
    bool end() { return in_line_ == 0 || out_.put("\n"); }

private:
    text_out &out_;
    size_t in_line_ = 0;
};

// Data as ASCII85 (the "~>" that ends it included), in lines that each
// begin with a blank, so that no line of it can be taken for a comment of
// the document's structure.
class ascii85_lines {
public:
    explicit ascii85_lines(text_out &out) : out_(out) {}
    bool feed(const uint8_t *data, size_t n)
    {
        while (n > 0) {
            if (in_group_ == 0 && n >= 4) {
                // Whole groups straight from the data.
                const size_t groups = std::min(n / 4, BATCH_GROUPS);
                for (size_t g = 0; g < groups; ++g)
                    emit(data + 4 * g);
                data += 4 * groups;
                n -= 4 * groups;
                if (!drain())
                    return false;
                continue;
            }
            group_[in_group_++] = *data++;
            --n;
            if (in_group_ == 4) {
                in_group_ = 0;
                emit(group_);
                if (!drain())
                    return false;
            }
        }
        return true;
    }
    // Ends the line under way without the end mark, after whole groups:
    // text that more groups follow, written elsewhere.
    bool end_lines()
    {
        if (column_ > 0)
            newline();
        return in_group_ == 0 && drain();
    }
    bool end()
    {
        if (in_group_ > 0) {
            std::fill(group_ + in_group_, group_ + 4, uint8_t{0});
            char digits[5];
            encode(group_, digits);
            put(digits, in_group_ + 1);
        }
        // The end mark is not split over two lines.
        if (column_ + 2 > LINE)
            newline();
        put("~>", 2);
        pending_[used_++] = '\n';
        return drain();
    }

private:
    // A line's characters, its leading blank included, within the 255 that
    // the conventions allow.
    static constexpr size_t LINE = 255;
    static constexpr size_t BATCH_GROUPS = 512;

    static void encode(const uint8_t *g, char digits[5])
    {
        uint32_t v = uint32_t{g[0]} << 24 | uint32_t{g[1]} << 16 | uint32_t{g[2]} << 8 | g[3];
        for (int i = 4; i >= 0; --i) {
            digits[i] = static_cast<char>('!' + v % 85);
            v /= 85;
        }
    }
    void emit(const uint8_t *g)
    {
        if ((g[0] | g[1] | g[2] | g[3]) == 0) {
            put("z", 1);
            return;
        }
        char digits[5];
        encode(g, digits);
        put(digits, 5);
    }
    void newline()
    {
        pending_[used_++] = '\n';
        column_ = 0;
    }
    void put(const char *text, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            if (column_ == LINE)
                newline();
            if (column_ == 0) {
                pending_[used_++] = ' ';
                column_ = 1;
            }
            pending_[used_++] = text[i];
            ++column_;
        }
    }
    bool drain()
    {
        const bool ok = out_.put({pending_, used_});
        used_ = 0;
        return ok;
    }

    text_out &out_;
    uint8_t group_[4] = {};
    size_t in_group_ = 0;
    size_t column_ = 0;
    // Characters made but not yet handed on: a batch of groups, with the
    // line breaks and blanks among them.
    char pending_[BATCH_GROUPS * 5 * 2 + 16];
    size_t used_ = 0;
};

// LZW as PostScript's LZWDecode filter reads it by default (codes of 9 to
// 12 bits, most significant bit first, the code width growing one code
// early, clear code 256, end of data 257), written into the next filter.
class lzw_encoder {
public:
    explicit lzw_encoder(ascii85_lines &next) : next_(next) {}
    bool feed(const uint8_t *data, size_t n)
    {
        size_t i = 0;
        if (prefix_ < 0 && n > 0) {
            if (!put_code(CLEAR))
                return false;
            prefix_ = data[i++];
        }
        for (; i < n; ++i) {
            const uint8_t c = data[i];
            const uint64_t key = static_cast<uint64_t>(prefix_) << 8 | c;
            // An entry: generation, key (prefix code and byte) and code.
            const uint64_t tag = generation_ << 36 | key << 16;
            size_t slot = static_cast<size_t>((key * 2654435761u) & 0xFFFFFFFF) >> (32 - HASH_BITS);
            bool found = false;
            for (uint64_t e; ((e = table_[slot]) >> 36) == generation_;) {
                if ((e & ~uint64_t{0xFFFF}) == tag) {
                    prefix_ = static_cast<int>(e & 0xFFFF);
                    found = true;
                    break;
                }
                slot = (slot + 1) & (HASH_SIZE - 1);
            }
            if (found)
                continue;
            if (!put_code(static_cast<unsigned>(prefix_)))
                return false;
            table_[slot] = tag | next_code_++;
            prefix_ = c;
            if (!after_entry())
                return false;
        }
        return true;
    }
    bool end() { return end_codes() && finish_stream(); }
    // Ends the codes of a band that more follow, as a stream of their own
    // (the next band's codes start with a clear code of 9 bits): a clear
    // code where the end code would be, then more clear codes of 9 bits up
    // to a whole group of four bytes, so that the band's bytes go into
    // ASCII85 by themselves.
    bool end_band()
    {
        if (!end_codes() || !put_code(CLEAR))
            return false;
        bits_ = MIN_BITS;
        while (bits_out_ % 32 != 0)
            if (!put_code(CLEAR))
                return false;
        return flush_bytes();
    }

private:
    bool end_codes()
    {
        if (prefix_ >= 0) {
            if (!put_code(static_cast<unsigned>(prefix_)))
                return false;
            // The decoder makes an entry for this code too.
            ++next_code_;
            if (next_code_ == MAX_CODE - 1) {
                if (!put_code(CLEAR))
                    return false;
                bits_ = MIN_BITS;
            } else if (next_code_ > (1u << bits_) - 1) {
                ++bits_;
            }
        }
        return true;
    }
    bool finish_stream()
    {
        if (!put_code(END))
            return false;
        if (pending_bits_ > 0)
            bytes_[in_bytes_++] = static_cast<uint8_t>(bit_buffer_ << (8 - pending_bits_));
        return flush_bytes();
    }

    static constexpr unsigned CLEAR = 256, END = 257, FIRST = 258, MIN_BITS = 9,
                              MAX_CODE = 4095, HASH_BITS = 13;
    static constexpr size_t HASH_SIZE = size_t{1} << HASH_BITS;

    bool after_entry()
    {
        if (next_code_ == MAX_CODE - 1) {
            // The table is full: start again.
            if (!put_code(CLEAR))
                return false;
            ++generation_;
            next_code_ = FIRST;
            bits_ = MIN_BITS;
        } else if (next_code_ > (1u << bits_) - 1) {
            ++bits_;
        }
        return true;
    }
    bool put_code(unsigned code)
    {
        bit_buffer_ = bit_buffer_ << bits_ | code;
        pending_bits_ += bits_;
        bits_out_ += bits_;
        while (pending_bits_ >= 8) {
            pending_bits_ -= 8;
            bytes_[in_bytes_++] = static_cast<uint8_t>(bit_buffer_ >> pending_bits_);
        }
        bit_buffer_ &= (1u << pending_bits_) - 1;
        return in_bytes_ + 4 < sizeof bytes_ || flush_bytes();
    }
    bool flush_bytes()
    {
        const bool ok = next_.feed(bytes_, in_bytes_);
        in_bytes_ = 0;
        return ok;
    }

    ascii85_lines &next_;
    // Coded bytes not yet handed on.
    uint8_t bytes_[4096];
    size_t in_bytes_ = 0;
    int prefix_ = -1;
    unsigned next_code_ = FIRST, bits_ = MIN_BITS;
    uint64_t bits_out_ = 0;
    uint32_t bit_buffer_ = 0;
    unsigned pending_bits_ = 0;
    // The string table: prefix code and byte to code, cleared by a new
    // generation.
    uint64_t generation_ = 1;
    uint64_t table_[HASH_SIZE] = {};
};

// The first lines of a page: its placement on the paper, then what paints
// it.
std::string page_placement(const ps_page_area &area)
{
    char text[96];
    // A landscape page is painted over the paper turned a quarter to the
    // left: its width runs up the paper, its top along the left edge.
    if (area.landscape)
        std::snprintf(text, sizeof text, "gsave\n%d 0 translate\n90 rotate\n%d %d scale\n", area.width,
                      area.length, area.width);
    else
        std::snprintf(text, sizeof text, "gsave\n0 0 translate\n%d %d scale\n", area.width,
                      area.length);
    return text;
}

std::string hex_page_head(int width, int height, const ps_page_area &area)
{
    char text[224];
    std::snprintf(text, sizeof text,
                  "%d %d 8\n[%d 0 0 -%d 0 %d]\n"
                  "{currentfile 3 string readhexstring pop} bind\nfalse 3 colorimage\n",
                  width, height, width, height, height);
    return page_placement(area) + text;
}

// A compact page: the image read through filters from the data that follow
// it, in a procedure that is scanned whole before it runs, so that what
// comes after the data is read only once the image has been painted.
std::string compact_page_head(int width, int height, int components, const char *decoder,
                              const ps_page_area &area)
{
    const bool grey = components == 1;
    char text[576];
    std::snprintf(text, sizeof text,
                  "{4 dict begin\n"
                  "/raw currentfile /ASCII85Decode filter def\n"
                  "/data raw %s filter def\n"
                  "/%s setcolorspace\n"
                  "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent 8 /Decode [%s]\n"
                  "/ImageMatrix [%d 0 0 -%d 0 %d] /DataSource data >> image\n"
                  "data closefile raw flushfile end} exec\n",
                  decoder, grey ? "DeviceGray" : "DeviceRGB", width, height,
                  grey ? "0 1" : "0 1 0 1 0 1", width, height, height);
    return page_placement(area) + text;
}

// Rows of a page decoded a band at a time, handed to `take`; false when
// the image turns out damaged, the sink fails or memory runs out (which
// of them: `result`).
template <typename Take>
bool for_each_band(image_reader &reader, text_out &out, Take take, page_result *result)
{
    const int band = std::max(1, reader.band_rows());
    const size_t row_bytes = static_cast<size_t>(reader.width()) * 3;
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[row_bytes * static_cast<size_t>(band)]);
    if (!rgb) {
        *result = page_result::no_memory;
        return false;
    }
    for (int row = 0; row < reader.height();) {
        const int rows = reader.read_rows(rgb.get(), band);
        if (rows <= 0) {
            *result = page_result::bad_image;
            return false;
        }
        if (!take(rgb.get(), row_bytes * static_cast<size_t>(rows))) {
            *result = page_result::write_failed;
            return false;
        }
        row += rows;
        // A decode takes a while; a cancel of its job need not wait for it.
        if (row < reader.height() && out.stop_requested()) {
            *result = page_result::stopped;
            return false;
        }
    }
    if (!reader.finish()) {
        *result = page_result::bad_image;
        return false;
    }
    return true;
}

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

// Decoded rows Flate-compressed as PostScript Level 3's FlateDecode takes
// them with a PNG predictor: each row led by its filter byte, here 1
// (Sub: each byte less the byte of the pixel to its left), which makes the
// smooth runs of a photograph small numbers that compress, and a page's
// flat areas runs of zeros, coded as runs.
void sub_filter_row(const uint8_t *rgb, uint8_t *out, size_t row_bytes)
{
    out[0] = 1;
    std::memcpy(out + 1, rgb, std::min<size_t>(3, row_bytes));
    for (size_t i = 3; i < row_bytes; ++i)
        out[1 + i] = static_cast<uint8_t>(rgb[i] - rgb[i - 3]);
}

// The filter the rows of a compact page go through, as the page's image
// dictionary names it.
std::string rows_decoder(int width, bool flate)
{
    return flate ? "<< /Predictor 11 /Colors 3 /BitsPerComponent 8 /Columns " + std::to_string(width) +
                       " >> /FlateDecode"
                 : std::string("/LZWDecode");
}

// The rows so filtered, deflated as they come, into ASCII85.
class flate_encoder {
public:
    flate_encoder(ascii85_lines &next, size_t row_bytes) : next_(next), row_bytes_(row_bytes) {}
    ~flate_encoder()
    {
        if (started_)
            deflateEnd(&z_);
    }
    bool start()
    {
        started_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK;
        row_.resize(row_bytes_ + 1);
        return started_;
    }
    bool feed(const uint8_t *data, size_t n)
    {
        for (; n >= row_bytes_; data += row_bytes_, n -= row_bytes_) {
            sub_filter_row(data, row_.data(), row_bytes_);
            if (!deflate_some(row_.data(), row_.size(), Z_NO_FLUSH))
                return false;
        }
        return n == 0;
    }
    bool end() { return deflate_some(nullptr, 0, Z_FINISH); }

private:
    bool deflate_some(const uint8_t *data, size_t n, int flush)
    {
        z_.next_in = const_cast<uint8_t *>(data);
        z_.avail_in = static_cast<uInt>(n);
        for (;;) {
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            const int r = deflate(&z_, flush);
            if (r == Z_STREAM_ERROR)
                return false;
            const size_t made = sizeof out_ - z_.avail_out;
            if (made > 0 && !next_.feed(out_, made))
                return false;
            if (flush == Z_FINISH ? r == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0)
                return true;
        }
    }
    ascii85_lines &next_;
    size_t row_bytes_;
    z_stream z_{};
    bool started_ = false;
    std::vector<uint8_t> row_;
    uint8_t out_[65536];
};

// The decoded rows, Flate-compressed, written as they are decoded.
page_result write_flate_page_serial(image_reader &reader, const ps_page_area &area, text_out &out)
{
    ascii85_lines a85(out);
    const size_t row_bytes = static_cast<size_t>(reader.width()) * 3;
    std::unique_ptr<flate_encoder> flate(new (std::nothrow) flate_encoder(a85, row_bytes));
    if (!flate || !flate->start())
        return page_result::no_memory;
    const std::string decoder = rows_decoder(reader.width(), true);
    page_result result = page_result::ok;
    if (!out.put(compact_page_head(reader.width(), reader.height(), 3, decoder.c_str(), area)) ||
        !for_each_band(reader, out, [&](const uint8_t *d, size_t n) { return flate->feed(d, n); }, &result))
        return result == page_result::ok ? page_result::write_failed : result;
    if (!flate->end() || !a85.end() || !out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
}

// The decoded rows, LZW-compressed, written as they are decoded.
page_result write_lzw_page_serial(image_reader &reader, const ps_page_area &area, text_out &out)
{
    ascii85_lines a85(out);
    std::unique_ptr<lzw_encoder> lzw(new (std::nothrow) lzw_encoder(a85));
    if (!lzw)
        return page_result::no_memory;
    page_result result = page_result::ok;
    if (!out.put(compact_page_head(reader.width(), reader.height(), 3, rows_decoder(reader.width(), false).c_str(), area)) ||
        !for_each_band(reader, out, [&](const uint8_t *d, size_t n) { return lzw->feed(d, n); }, &result))
        return result == page_result::ok ? page_result::write_failed : result;
    if (!lzw->end() || !a85.end() || !out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
}

// A sink that keeps what it is given.
class string_sink final : public page_sink {
public:
    bool write(const char *data, size_t n) override
    {
        try {
            text.append(data, n);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }
    std::string text;
};

// A band of decoded rows of a page, compressed and put into ASCII85 on a
// worker thread of its own, its bytes a whole number of groups of four so
// that the bands' texts follow one another as one stream's would.
struct row_band {
    std::vector<uint8_t> rows;
    bool first = false, last = false;
    std::string text;          // its ASCII85 lines (but a Flate page's last band's)
    std::vector<uint8_t> tail; // a Flate page's last band's bytes
    uLong adler = 1;           // a Flate band's filtered rows' checksum
    size_t length = 0;
    bool ok = false;
};
using band_encoder = bool (*)(row_band &band, size_t row_bytes);

// The band's bytes as ASCII85 lines, ended after whole groups or, for the
// last band, with the end mark.
bool band_text(row_band &band, const uint8_t *bytes, size_t n, bool end)
{
    string_sink lines;
    text_out text(lines, PS_CHUNK_BYTES);
    ascii85_lines a85(text);
    if (!text.start() || !a85.feed(bytes, n) || !(end ? a85.end() : a85.end_lines()) || !text.flush())
        return false;
    band.text = std::move(lines.text);
    return true;
}

// A Flate page's band: a deflate stream of its own, without a final block,
// ended by a flush to a whole byte and padded with empty stored blocks to
// whole groups of four bytes. Run-length coding (zlib's, repeats of the
// byte before only) refers to nothing before a band. The first band leads
// with the zlib header; the last one ends the stream, its bytes put into
// ASCII85 with the checksum of all the bands once they are known.
bool deflate_band(row_band &band, size_t row_bytes)
{
    const size_t rows = band.rows.size() / row_bytes;
    std::vector<uint8_t> filtered(rows * (row_bytes + 1));
    for (size_t r = 0; r < rows; ++r)
        sub_filter_row(band.rows.data() + r * row_bytes, filtered.data() + r * (row_bytes + 1), row_bytes);
    band.length = filtered.size();
    band.adler = adler32(adler32(0L, Z_NULL, 0), filtered.data(), static_cast<uInt>(filtered.size()));
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        return false;
    std::vector<uint8_t> out;
    if (band.first)
        out = {0x78, 0x01};
    out.resize(out.size() + deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    const size_t lead = band.first ? 2 : 0;
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = out.data() + lead;
    z.avail_out = static_cast<uInt>(out.size() - lead);
    const int r = deflate(&z, band.last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool whole = band.last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0 && z.avail_out != 0;
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (!whole)
        return false;
    if (band.last) {
        band.tail = std::move(out);
        return true;
    }
    while (out.size() % 4 != 0)
        out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    return band_text(band, out.data(), out.size(), false);
}

// An LZW page's band: codes of their own, the dictionary started afresh,
// ended by clear codes to whole groups of four bytes; the last band ends
// with the end code.
bool lzw_band(row_band &band, size_t)
{
    // The codes go into ASCII85 as they are made.
    string_sink lines;
    text_out text(lines, PS_CHUNK_BYTES);
    ascii85_lines a85(text);
    std::unique_ptr<lzw_encoder> lzw(new (std::nothrow) lzw_encoder(a85));
    if (!lzw || !text.start() || !lzw->feed(band.rows.data(), band.rows.size()) ||
        !(band.last ? lzw->end() && a85.end() : lzw->end_band() && a85.end_lines()) || !text.flush())
        return false;
    band.text = std::move(lines.text);
    return true;
}

// Worker threads taking bands in turn; bands are done in any order, and
// written in theirs.
class band_pool {
public:
    band_pool(band_encoder encode, size_t row_bytes) : encode_(encode), row_bytes_(row_bytes) {}
    ~band_pool()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : workers_)
            t.join();
    }
    // Starts up to `threads` workers; how many run.
    size_t start(size_t threads)
    {
        try {
            workers_.reserve(threads);
            for (size_t i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::exception &) {
        }
        return workers_.size();
    }
    void submit(row_band *band)
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            waiting_.push_back(band);
        }
        wake_.notify_one();
    }
    // Waits until `band` is done.
    void wait(const row_band *band)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        done_wake_.wait(hold, [&] { return done_.count(band) != 0; });
        done_.erase(band);
    }

private:
    void work()
    {
        for (;;) {
            row_band *band = nullptr;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [&] { return quit_ || !waiting_.empty(); });
                if (quit_)
                    return;
                band = waiting_.front();
                waiting_.pop_front();
            }
            bool ok = false;
            try {
                ok = encode_(*band, row_bytes_);
            } catch (const std::bad_alloc &) {
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                band->ok = ok;
                done_.insert(band);
            }
            done_wake_.notify_all();
        }
    }
    band_encoder encode_;
    size_t row_bytes_;
    std::mutex mutex_;
    std::condition_variable wake_, done_wake_;
    std::deque<row_band *> waiting_;
    std::set<const row_band *> done_;
    bool quit_ = false;
    std::vector<std::thread> workers_;
};

// Memory the bands in flight may hold, their rows and what is made of them:
// some two and a half times their rows each (a photograph's LZW text is
// twice its rows; filtered rows and their Flate bytes are freed as soon
// as the band's text is made).
constexpr size_t BANDS_IN_FLIGHT_BYTES = size_t{3} << 20;
// Pages of fewer decoded bytes are compressed on the calling thread.
constexpr size_t BANDED_PAGE_BYTES = size_t{1} << 20;

// The decoded rows compressed a band at a time on worker threads while the
// next bands are decoded, written in order as they are done; on one thread
// where no more are to be had. A Flate page's last band is ended here with
// the checksum of them all.
page_result write_banded_page(image_reader &reader, const ps_page_area &area, text_out &out, bool flate)
{
    auto serial = [&] {
        return flate ? write_flate_page_serial(reader, area, out) : write_lzw_page_serial(reader, area, out);
    };
    const size_t row_bytes = static_cast<size_t>(reader.width()) * 3;
    const int band_rows = std::max(1, reader.band_rows());
    const size_t band_bytes = row_bytes * static_cast<size_t>(band_rows);
    // A few workers keep up with the decode; each more holds memory of its own.
    const size_t threads = std::min<size_t>(3, std::thread::hardware_concurrency());
    const size_t per_band = band_bytes * 5 / 2;
    const size_t in_flight = std::min<size_t>(2 * threads, BANDS_IN_FLIGHT_BYTES / (per_band + 1));
    memory_grant grant;
    // A small page is done sooner than workers are started.
    const bool small = row_bytes * static_cast<size_t>(reader.height()) < BANDED_PAGE_BYTES;
    if (threads < 2 || in_flight < 2 || small || reader.height() <= band_rows || !grant.grow(in_flight * per_band))
        return serial();
    band_pool pool(flate ? deflate_band : lzw_band, row_bytes);
    if (pool.start(threads) < 2)
        return serial();
    const std::string decoder = rows_decoder(reader.width(), flate);
    if (!out.put(compact_page_head(reader.width(), reader.height(), 3, decoder.c_str(), area)))
        return page_result::write_failed;
    std::deque<std::unique_ptr<row_band>> bands;
    uLong adler = adler32(0L, Z_NULL, 0);
    // Writes the oldest band once it is done.
    auto write_oldest = [&]() -> page_result {
        // Waited for once: it leaves the bands in flight whatever comes of
        // writing it, so that no later wait looks for it again.
        const std::unique_ptr<row_band> done = std::move(bands.front());
        bands.pop_front();
        row_band &band = *done;
        pool.wait(&band);
        if (!band.ok)
            return page_result::no_memory;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
        if (flate && band.last) {
            const uint8_t sum[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                    static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
            ascii85_lines a85(out);
            if (!a85.feed(band.tail.data(), band.tail.size()) || !a85.feed(sum, 4) || !a85.end())
                return page_result::write_failed;
        } else if (!out.put(band.text)) {
            return page_result::write_failed;
        }
        return page_result::ok;
    };
    // Bands submitted stay the pool's until done: each leaves here waited for.
    auto finish = [&](page_result result) {
        while (!bands.empty()) {
            pool.wait(bands.front().get());
            bands.pop_front();
        }
        return result;
    };
    for (int row = 0; row < reader.height();) {
        std::unique_ptr<row_band> band(new (std::nothrow) row_band);
        if (!band)
            return finish(page_result::no_memory);
        try {
            band->rows.resize(band_bytes);
        } catch (const std::bad_alloc &) {
            return finish(page_result::no_memory);
        }
        const int rows = reader.read_rows(band->rows.data(), band_rows);
        if (rows <= 0)
            return finish(page_result::bad_image);
        band->rows.resize(row_bytes * static_cast<size_t>(rows));
        band->first = row == 0;
        row += rows;
        band->last = row >= reader.height();
        pool.submit(band.get());
        bands.push_back(std::move(band));
        if (bands.size() >= in_flight) {
            if (const page_result r = write_oldest(); r != page_result::ok)
                return finish(r);
        }
        // A decode takes a while; a cancel of its job need not wait for it.
        if (row < reader.height() && out.stop_requested())
            return finish(page_result::stopped);
    }
    if (!reader.finish())
        return finish(page_result::bad_image);
    while (!bands.empty())
        if (const page_result r = write_oldest(); r != page_result::ok)
            return finish(r);
    if (!out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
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
    // A JPEG that goes in as it came is only checked, not decoded in full.
    const jpeg_embedding embedding = format == page_format::compact ? jpeg_embeddable(image) : jpeg_embedding{};
    std::unique_ptr<image_reader> reader = embedding.components ? open_jpeg_check(image) : open_image(image);
    if (!reader)
        return page_result::bad_image;
    // A page costs what its image is worth: a few hundred bytes that claim
    // a hundred million pixels would fill the scheduler's spool. A bilevel
    // page is measured against its own raster of a bit a pixel: a blank
    // fax page of a few hundred bytes is an ordinary page.
    const uint64_t raster = reader->raster_bytes();
    if (raster > MAX_EXPANSION_FLOOR && raster / MAX_EXPANSION > image.size()) {
        LOGE("page of %i x %i pixels from %zu bytes refused: more than %llu times its size",
             reader->image_width(), reader->image_height(), image.size(),
             static_cast<unsigned long long>(MAX_EXPANSION));
        note_image_fault(image_fault_kind::too_large,
                         std::to_string(reader->image_width()) + " x " + std::to_string(reader->image_height()) +
                             " pixels from " + std::to_string(image.size()) + " bytes, more than " +
                             std::to_string(MAX_EXPANSION) + " times its size");
        return page_result::bad_image;
    }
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
