// Page image fixtures made at test time: JPEGs through the bound libjpeg and
// TIFFs written byte by byte.
#include "images.h"

#include "jpeg-wrapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <fstream>
#include <zlib.h>
#include <sstream>

namespace fixtures {

// Each sample depends only on its position, so the same size yields the same bytes on every call
// and tests can compare against it. The sum wraps at 256: x=1, y=1, c=1 gives 37 + 91 + 101 = 229,
// while x=2, y=2, c=0 gives 74 + 182 = 256, stored as 0. Samples are interleaved by pixel, top row
// first, with no row padding.
std::vector<uint8_t> pattern(int width, int height, int components)
{
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                p[(static_cast<size_t>(y) * width + x) * components + c] =
                    static_cast<uint8_t>((x * 37 + y * 91 + c * 101) & 0xFF);
    return p;
}

// Smooth gradients and waves with a little noise on top, always RGB, unlike the hard steps from
// pixel to pixel in pattern().
std::vector<uint8_t> photo(int width, int height)
{
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3);
    // The fixed seed repeats the same noise on each call. Draws are taken in red, green, blue
    // order along the rows, so reordering the loops or the three lines below changes the picture.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0, 6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float fx = static_cast<float>(x) / width, fy = static_cast<float>(y) / height;
            float r = 120 + 90 * fx + 30 * std::sin(fy * 17) + noise(rng);
            float g = 80 + 120 * fy + 25 * std::sin((fx + fy) * 23) + noise(rng);
            float b = 60 + 100 * (1 - fx) * fy + 35 * std::cos(fx * 31) + noise(rng);
            uint8_t *px = &p[(static_cast<size_t>(y) * width + x) * 3];
            // Noise can push a value outside the byte range: red reaches about 240 before noise,
            // so a draw above 15 passes 255. Converting such a float to uint8_t without the clamp
            // would be undefined.
            px[0] = static_cast<uint8_t>(std::clamp(r, 0.f, 255.f));
            px[1] = static_cast<uint8_t>(std::clamp(g, 0.f, 255.f));
            px[2] = static_cast<uint8_t>(std::clamp(b, 0.f, 255.f));
        }
    return p;
}

namespace {

// A libjpeg destination that appends to a vector. mgr must stay the first member: libjpeg holds
// only a pointer to it, and the callbacks cast that pointer back to the whole struct. The vector
// is borrowed and must outlive the compression.
struct vector_dest {
    jpeg_destination_mgr mgr;
    std::vector<uint8_t> *out;
    uint8_t chunk[4096];
};

void dest_init(j_compress_ptr cinfo)
{
    auto *d = reinterpret_cast<vector_dest *>(cinfo->dest);
    d->mgr.next_output_byte = d->chunk;
    d->mgr.free_in_buffer = sizeof d->chunk;
}

// libjpeg calls this when the chunk is full and expects all of it to be taken, whatever
// free_in_buffer says at that moment; hence the full 4096 bytes are appended. Returning TRUE lets
// compression go on, where FALSE would suspend it.
boolean dest_empty(j_compress_ptr cinfo)
{
    auto *d = reinterpret_cast<vector_dest *>(cinfo->dest);
    d->out->insert(d->out->end(), d->chunk, d->chunk + sizeof d->chunk);
    d->mgr.next_output_byte = d->chunk;
    d->mgr.free_in_buffer = sizeof d->chunk;
    return TRUE;
}

// Called from ljpeg_finish_compress to append the part of the chunk in use: with 4000 bytes still
// free, the last 96 are written. Without it the end of the stream, EOI marker included, would be
// lost.
void dest_term(j_compress_ptr cinfo)
{
    auto *d = reinterpret_cast<vector_dest *>(cinfo->dest);
    d->out->insert(d->out->end(), d->chunk, d->chunk + (sizeof d->chunk - d->mgr.free_in_buffer));
}

// TIFF bytes in either byte order.
struct tiff_writer {
    bool big;
    std::vector<uint8_t> b;
    void u16(uint16_t v)
    {
        if (big) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        } else {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    // Both the halves and the bytes within them follow the byte order: 0x01020304 becomes 01 02 03
    // 04 when big and 04 03 02 01 otherwise.
    void u32(uint32_t v)
    {
        if (big) {
            u16(static_cast<uint16_t>(v >> 16));
            u16(static_cast<uint16_t>(v));
        } else {
            u16(static_cast<uint16_t>(v));
            u16(static_cast<uint16_t>(v >> 16));
        }
    }
    // One IFD entry of type SHORT (3) or LONG (4) with a value that fits.
    void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
    {
        u16(tag);
        u16(type);
        u32(count);
        // A single SHORT sits in the first two bytes of the four-byte value field, then padding.
        // Written with u32, a big-endian 3 would come out as 00 00 00 03 and be read as 0; this
        // gives 00 03 00 00.
        if (type == 3 && count == 1) {
            u16(static_cast<uint16_t>(value));
            u16(0);
        } else {
            u32(value);
        }
    }
};

} // namespace

// The installed libjpeg is the 6.2 generation, whose record is the one the
// header here describes, so the compressor can be driven directly.
namespace {

std::vector<uint8_t> encode(const std::vector<uint8_t> &pixels, int width, int height, int components,
                            int quality, const jpeg_coding *coding)
{
    std::vector<uint8_t> out;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before the compressor is created, since creation itself
    // can raise an error. The destination is set afterwards because creation clears the rest of
    // the record.
    cinfo.err = ljpeg_std_error(&err);
    ljpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    vector_dest dest{};
    dest.out = &out;
    dest.mgr.init_destination = dest_init;
    dest.mgr.empty_output_buffer = dest_empty;
    dest.mgr.term_destination = dest_term;
    cinfo.dest = &dest.mgr;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    // Must precede ljpeg_set_defaults, which picks the file's colour space and sampling from this
    // one.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    ljpeg_set_defaults(&cinfo);
    // TRUE holds the quantisation values to 255, which keeps the file baseline. Tests that patch
    // the frame header search for its FF C0 marker.
    ljpeg_set_quality(&cinfo, quality, TRUE);
    // These override the defaults, so they come after ljpeg_set_defaults. Within the block the
    // colour space goes first, because setting it resets the sampling factors. With rgb set,
    // component 0 is red rather than luma.
    if (coding) {
        if (coding->rgb)
            ljpeg_set_colorspace(&cinfo, JCS_RGB);
        cinfo.comp_info[0].h_samp_factor = coding->luma_h;
        cinfo.comp_info[0].v_samp_factor = coding->luma_v;
        cinfo.restart_interval = coding->restart_interval;
    }
    ljpeg_start_compress(&cinfo, TRUE);
    // ljpeg_write_scanlines advances next_scanline, which is both the loop counter and the index
    // of the next row. The const_cast only satisfies the library's row type; the pixels are read,
    // not changed.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(pixels.data()) +
                       static_cast<size_t>(cinfo.next_scanline) * width * components;
        ljpeg_write_scanlines(&cinfo, &row, 1);
    }
    ljpeg_finish_compress(&cinfo);
    ljpeg_destroy_compress(&cinfo);
    return out;
}

} // namespace

// Without a jpeg_coding the library's defaults stand, so RGB input is stored as YCbCr with chroma
// at half size both ways.
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &pixels, int width, int height,
                                 int components, int quality)
{
    return encode(pixels, width, height, components, quality, nullptr);
}

std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &rgb, int width, int height, const jpeg_coding &coding,
                                 int quality)
{
    return encode(rgb, width, height, 3, quality, &coding);
}

std::vector<uint8_t> encode_tiff(const std::vector<uint8_t> &pixels, int width, int height,
                                 int components, bool big_endian)
{
    tiff_writer w{big_endian, {}};
    // Must equal the number of entry() calls below, since the offsets are computed from it before
    // anything is written. For three components bits_at is 8 + 2 + 120 + 4 = 134 and data_at is
    // 140.
    const uint16_t entries = components == 4 ? 11 : 10;
    const uint32_t ifd = 8;
    const uint32_t bits_at = ifd + 2 + 12u * entries + 4;
    const uint32_t data_at = bits_at + 2u * components;
    const uint32_t data_len = static_cast<uint32_t>(pixels.size());
    if (big_endian) {
        w.b = {'M', 'M', 0, 42};
    } else {
        w.b = {'I', 'I', 42, 0};
    }
    w.u32(ifd);
    w.u16(entries);
    // Entries go in ascending tag order, as TIFF requires. Width being first puts its tag at byte
    // 10, which the test that removes the width relies on.
    w.entry(256, 4, 1, static_cast<uint32_t>(width));
    w.entry(257, 4, 1, static_cast<uint32_t>(height));
    // Three or four SHORTs do not fit in the value field, so it holds the offset of the list
    // written after the directory.
    w.entry(258, 3, static_cast<uint32_t>(components), bits_at);
    w.entry(259, 3, 1, 1); // no compression
    w.entry(262, 3, 1, 2); // RGB
    w.entry(273, 4, 1, data_at);
    w.entry(277, 3, 1, static_cast<uint32_t>(components));
    w.entry(278, 4, 1, static_cast<uint32_t>(height));
    w.entry(279, 4, 1, data_len);
    w.entry(284, 3, 1, 1); // contiguous
    // Marked as associated, the colours are taken as already multiplied, so libtiff's RGBA reader
    // leaves them as stored instead of scaling them by alpha.
    if (components == 4)
        w.entry(338, 3, 1, 1); // associated (premultiplied) alpha
    w.u32(0);
    for (int i = 0; i < components; ++i)
        w.u16(8);
    w.b.insert(w.b.end(), pixels.begin(), pixels.end());
    return w.b;
}

std::vector<uint8_t> encode_multipage_tiff(const std::vector<std::vector<uint8_t>> &pages, int width,
                                           int height, bool big_endian)
{
    tiff_writer w{big_endian, {}};
    w.b = big_endian ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
    constexpr uint16_t entries = 10;
    constexpr uint32_t directory_size = 2 + 12 * entries + 4;
    uint32_t at = 8;
    w.u32(at);
    for (size_t p = 0; p < pages.size(); ++p) {
        const uint32_t bits_at = at + directory_size, data_at = bits_at + 6;
        const auto length = static_cast<uint32_t>(pages[p].size());
        // Each page is laid out as directory, bit depths, pixels, and its directory points to
        // where the next one begins; 0 ends the chain. With 12-byte pages the first directory is
        // at 8, its pixels at 140 and the second directory at 152.
        const uint32_t next = p + 1 == pages.size() ? 0 : data_at + length;
        w.u16(entries);
        w.entry(256, 4, 1, static_cast<uint32_t>(width));
        w.entry(257, 4, 1, static_cast<uint32_t>(height));
        w.entry(258, 3, 3, bits_at);
        w.entry(259, 3, 1, 1);
        w.entry(262, 3, 1, 2);
        w.entry(273, 4, 1, data_at);
        w.entry(277, 3, 1, 3);
        w.entry(278, 4, 1, static_cast<uint32_t>(height));
        w.entry(279, 4, 1, length);
        w.entry(284, 3, 1, 1);
        w.u32(next);
        for (int i = 0; i < 3; ++i)
            w.u16(8);
        w.b.insert(w.b.end(), pages[p].begin(), pages[p].end());
        at = next;
    }
    return w.b;
}

std::vector<uint8_t> encode_strip_tiff(int width, int height, int samples, int bits, int photometric,
                                       bool deflate, void (*row)(int y, std::vector<uint8_t> &out))
{
    // Rows are padded to whole bytes: 1031 bilevel pixels take (1031 + 7) / 8 = 129 bytes. The row
    // callback is handed a buffer of this size and must keep it.
    const size_t row_bytes = (static_cast<size_t>(width) * samples * bits + 7) / 8;
    std::vector<uint8_t> data, line(row_bytes);
    if (!deflate) {
        for (int y = 0; y < height; ++y) {
            row(y, line);
            data.insert(data.end(), line.begin(), line.end());
        }
    } else {
        z_stream z{};
        deflateInit(&z, 1);
        std::vector<uint8_t> out(1 << 20);
        // One pass more than there are rows: the last supplies no input and asks zlib to finish
        // the stream.
        for (int y = 0; y <= height; ++y) {
            if (y < height)
                row(y, line);
            z.next_in = line.data();
            z.avail_in = y < height ? static_cast<uInt>(row_bytes) : 0;
            const int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
            // A completely filled output buffer may mean more is waiting, so deflate is called
            // again until it leaves room. By then the row has been consumed and line can be
            // reused.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                ::deflate(&z, flush);
                data.insert(data.end(), out.data(), out.data() + (out.size() - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    tiff_writer w{false, {'I', 'I', 42, 0}};
    const uint16_t entries = 10;
    const uint32_t ifd = 8;
    const uint32_t bits_at = ifd + 2 + 12u * entries + 4;
    const uint32_t data_at = bits_at + 2u * static_cast<uint32_t>(samples);
    w.u32(ifd);
    w.u16(entries);
    w.entry(256, 4, 1, static_cast<uint32_t>(width));
    w.entry(257, 4, 1, static_cast<uint32_t>(height));
    // A single depth is stored in the entry itself; several need the offset. The list after the
    // directory is written in both cases, because data_at counts its bytes.
    w.entry(258, 3, static_cast<uint32_t>(samples), samples == 1 ? static_cast<uint32_t>(bits) : bits_at);
    w.entry(259, 3, 1, deflate ? 8 : 1);
    w.entry(262, 3, 1, static_cast<uint32_t>(photometric));
    w.entry(273, 4, 1, data_at);
    w.entry(277, 3, 1, static_cast<uint32_t>(samples));
    // As many rows per strip as the image has makes the whole image one strip.
    w.entry(278, 4, 1, static_cast<uint32_t>(height));
    w.entry(279, 4, 1, static_cast<uint32_t>(data.size()));
    w.entry(284, 3, 1, 1);
    w.u32(0);
    for (int i = 0; i < samples; ++i)
        w.u16(static_cast<uint16_t>(bits));
    if (samples == 1)
        w.b.resize(data_at);
    w.b.insert(w.b.end(), data.begin(), data.end());
    return w.b;
}

bool read_ppm(const std::string &path, std::vector<uint8_t> &rgb, int &width, int &height)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    // Header fields, skipping the comments some writers put between them.
    auto field = [&](auto &out) {
        while (in >> std::ws && in.peek() == '#')
            in.ignore(1 << 16, '\n');
        in >> out;
    };
    field(magic);
    field(width);
    field(height);
    field(maxval);
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace freely
    // here would swallow leading samples such as 10 or 32.
    in.get();
    if (magic != "P6" || maxval != 255)
        return false;
    rgb.resize(static_cast<size_t>(width) * height * 3);
    in.read(reinterpret_cast<char *>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    // False if the file held fewer pixel bytes than its header promised; bytes beyond them are
    // ignored. On failure the outputs may already have been changed.
    return static_cast<bool>(in);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are flushed before
    // a caller starts djpeg or jpegtran on the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace fixtures
