// The PostScript the service prints: the structure of a job's document and
// the text of each page, an RGB image painted over the job's paper.
#include "page.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr size_t PS_LINE_BYTES = 96;                    // 32 pixels
constexpr size_t PS_LINE_CHARS = 2 * PS_LINE_BYTES + 1; // digits and a line feed
constexpr size_t PS_LINES_PER_WRITE = 128;
constexpr char PS_TAIL[] = "\nshowpage\ngrestore\n";

// A memory stream whose buffer is sized up front for the whole page, so
// that the text is written once instead of being copied on every growth.
struct page_buffer {
    char *data = nullptr;
    size_t size = 0, capacity = 0;
};

ssize_t page_buffer_write(void *cookie, const char *buf, size_t n)
{
    auto *b = static_cast<page_buffer *>(cookie);
    if (n > b->capacity - b->size) {
        size_t want = std::max(b->capacity * 2, b->size + n);
        auto *grown = static_cast<char *>(std::realloc(b->data, want));
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        b->data = grown;
        b->capacity = want;
    }
    std::memcpy(b->data + b->size, buf, n);
    b->size += n;
    return static_cast<ssize_t>(n);
}

FILE *open_page_stream(page_buffer *b, size_t expected)
{
    b->data = static_cast<char *>(std::malloc(expected));
    if (!b->data)
        return nullptr;
    b->capacity = expected;
    cookie_io_functions_t io{nullptr, page_buffer_write, nullptr, nullptr};
    FILE *stream = fopencookie(b, "w", io);
    if (stream)
        setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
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
    const auto expected = static_cast<size_t>(256 + 2 * n + lines + static_cast<int64_t>(sizeof PS_TAIL));
    page_buffer page;
    FILE *stream = open_page_stream(&page, expected);
    auto fail = [&](int err) {
        if (stream)
            std::fclose(stream);
        std::free(page.data);
        LOGE("error: %i", err);
        return 1;
    };
    if (!stream)
        return fail(-errno);
    // A landscape page is painted over the paper turned a quarter to the
    // left: its width runs up the paper, its top along the left edge.
    const int placed = area.landscape
                           ? std::fprintf(stream, "gsave\n%d 0 translate\n90 rotate\n%d %d scale\n",
                                          area.width, area.length, area.width)
                           : std::fprintf(stream, "gsave\n0 0 translate\n%d %d scale\n", area.width,
                                          area.length);
    if (placed < 0 ||
        std::fprintf(stream,
                     "%d %d 8\n[%d 0 0 -%d 0 %d]\n"
                     "{currentfile 3 string readhexstring pop} bind\nfalse 3 colorimage\n",
                     width, height, width, height, height) < 0)
        return fail(-errno);

    // Whole lines of 192 digits, several lines a write; the last line may
    // be shorter.
    char block[PS_LINE_CHARS * PS_LINES_PER_WRITE];
    size_t used = 0;
    for (int64_t pos = 0; pos < n;) {
        size_t count = static_cast<size_t>(std::min<int64_t>(PS_LINE_BYTES, n - pos));
        char *line = block + used;
        const uint8_t *in = rgb + pos;
        for (size_t i = 0; i < count; ++i)
            std::memcpy(line + 2 * i, hex_table.digits + 2 * in[i], 2);
        line[2 * count] = '\n';
        used += 2 * count + 1;
        pos += static_cast<int64_t>(count);
        if (used + PS_LINE_CHARS > sizeof block || pos == n) {
            if (std::fwrite(block, 1, used, stream) != used)
                return fail(-errno);
            used = 0;
        }
    }
    if (std::fputs(PS_TAIL, stream) < 0)
        return fail(-errno);
    int closed = std::fclose(stream);
    stream = nullptr;
    if (closed != 0)
        return fail(-errno);
    *out_buf = page.data;
    *out_len = page.size;
    return 0;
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
