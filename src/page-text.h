// The text a page is made of: hexadecimal and ASCII85 lines, LZW and
// Flate compression into them, a sink that keeps text, and the lines that
// place and head a page.
#pragma once

#include "image.h"
#include "page-types.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

namespace page_text {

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
inline constexpr hex_pairs hex_table;

inline constexpr size_t PS_LINE_BYTES = 96; // 32 pixels
inline constexpr char PS_TAIL[] = "\nshowpage\ngrestore\n";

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
// it (a hex page's, or a compact page's with the filter its data go
// through).
std::string page_placement(const ps_page_area &area);
std::string hex_page_head(int width, int height, const ps_page_area &area);
std::string compact_page_head(int width, int height, int components, const char *decoder,
                              const ps_page_area &area);

// A page painted strip by strip: the image's shape, and the filter each
// strip's data go through (its parameters may name `r`, the strip's rows).
struct strip_image {
    int width = 0, height = 0;
    int components = 3, bits = 8;
    bool white_is_zero = false;
    std::string decoder;
};
// The head defines the procedure that paints a strip; each strip is then
// called with its first row and rows (strip_call), its data after the
// call; STRIP_PAGE_END closes the page.
std::string strip_page_head(const strip_image &image, const ps_page_area &area);
std::string strip_call(int first_row, int rows);
inline constexpr char STRIP_PAGE_END[] = "end\nshowpage\ngrestore\n";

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

// A row filtered for Flate with the PNG Sub predictor (`out` holds its
// filter byte and the row), and the filter the rows of a compact page go
// through, as the page's image dictionary names it.
void sub_filter_row(const uint8_t *rgb, uint8_t *out, size_t row_bytes);
std::string rows_decoder(int width, bool flate);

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

} // namespace page_text
