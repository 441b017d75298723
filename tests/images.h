// Page image fixtures made at test time: JPEGs through the bound libjpeg and
// TIFFs written byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

/// A test pattern of width x height pixels with `components` bytes a pixel.
std::vector<uint8_t> pattern(int width, int height, int components);
/// A photo-like RGB page: smooth gradients, soft shapes, sensor-like noise.
std::vector<uint8_t> photo(int width, int height);
/// JPEG of the pixels; `components` 1 (grey), 3 (RGB) or 4 (CMYK, Adobe).
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &pixels, int width, int height,
                                 int components, int quality = 90);
/// How a colour JPEG is coded: the luma's sampling factors (chroma at 1),
/// RGB instead of YCbCr (libjpeg then writes an Adobe marker with transform
/// 0 and no JFIF marker), a restart interval in MCUs.
struct jpeg_coding {
    int luma_h = 2, luma_v = 2;
    bool rgb = false;
    unsigned restart_interval = 0;
};
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &rgb, int width, int height, const jpeg_coding &coding,
                                 int quality = 90);
/// Uncompressed TIFF of RGB (3) or RGBA (4, premultiplied alpha) pixels.
/// A TIFF of several RGB pages of one size, one image directory each, in
/// order (big-endian with `big_endian`).
std::vector<uint8_t> encode_multipage_tiff(const std::vector<std::vector<uint8_t>> &pages, int width,
                                           int height, bool big_endian = false);
std::vector<uint8_t> encode_tiff(const std::vector<uint8_t> &pixels, int width, int height,
                                 int components, bool big_endian);
/// Single-strip little-endian TIFF of `samples` (1 or 3) samples of `bits`
/// (1 or 8) a pixel, rows padded to whole bytes, with the given photometric
/// interpretation; deflate-compressed when `deflate`. The rows come from
/// `row(y, out)`, which fills one row of bytes, so that a large image
/// never has to be held.
std::vector<uint8_t> encode_strip_tiff(int width, int height, int samples, int bits, int photometric,
                                       bool deflate, void (*row)(int y, std::vector<uint8_t> &out));
/// RGB bytes of a PPM (P6) image, with its size.
bool read_ppm(const std::string &path, std::vector<uint8_t> &rgb, int &width, int &height);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace fixtures
