// A page image decoded a band of rows at a time, the bounds of what is
// decoded, and the faults found in the page being decoded.
#pragma once

#include "bounds.h"

#include <cstdint>
#include <string>

/// Largest page decoded, in pixels: A4 at 1200 dpi (9921 x 14031) and A3 at
/// 600 dpi (7016 x 9921) fit. Larger images are refused, which also keeps
/// every size computation (the 4-byte TIFF raster, the RGB buffer, the
/// page text of twice the RGB size) far from overflowing.
#ifndef ZOZERODE_FUZZ_BOUNDS
constexpr uint64_t MAX_IMAGE_PIXELS = 150'000'000;
#else
// The fuzz build decodes pages of 512 x 512 pixels at most, so that its
// targets try hundreds of inputs a second instead of a few whole pages
// (under its sanitizers a page of a megapixel takes seconds to write).
constexpr uint64_t MAX_IMAGE_PIXELS = 512 * 512;
#endif
// How much larger than its image a page's pixels (as RGB) may be. Real
// page images stay far below: a blank A4 page at 600 dpi is some 500
// times its baseline JPEG and at most about 1,400 times its TIFF (deflate,
// LZW). Images up to the floor are never refused for it.
constexpr uint64_t MAX_EXPANSION = 4096;
constexpr uint64_t MAX_EXPANSION_FLOOR = uint64_t{16} << 20;

/// A page image decoded a band of rows at a time, from the top down, into
/// the same RGB a whole decode gives.
class image_reader {
public:
    virtual ~image_reader() = default;
    int width() const { return width_; }
    int height() const { return height_; }
    /// The image's own size; larger than the rows' where a reader decodes
    /// it scaled down.
    int image_width() const { return image_width_ ? image_width_ : width_; }
    int image_height() const { return image_height_ ? image_height_ : height_; }
    /// The bytes of the image's own raster: a bit a pixel for a bilevel
    /// image, three bytes (its RGB) for any other.
    uint64_t raster_bytes() const
    {
        const uint64_t w = static_cast<unsigned>(image_width()), h = static_cast<unsigned>(image_height());
        return bilevel_ ? (w + 7) / 8 * h : 3 * w * h;
    }
    /// How many rows a call best asks for: the image's own strips or tiles,
    /// or a small band.
    int band_rows() const { return band_rows_; }
    /// Decodes the next rows, at most `max_rows` and never past the last, as
    /// packed RGB into `rgb` (room for max_rows x width x 3 bytes). The
    /// number of rows, or -1 when the image turns out damaged (logged).
    virtual int read_rows(uint8_t *rgb, int max_rows) = 0;
    /// After the last row: false when the image ends damaged (logged).
    virtual bool finish() = 0;
    /// False when the decoder has already found fault with what it read
    /// (a JPEG's header libjpeg warned of).
    virtual bool clean_so_far() const { return true; }

protected:
    int width_ = 0, height_ = 0, band_rows_ = 16;
    int image_width_ = 0, image_height_ = 0;
    bool bilevel_ = false;
};

/// Why a page image was refused, in the words its sender is told: its
/// size against the bound, what the decoder found damaged, or memory
/// that other users' pages hold just now (busy).
enum class image_fault_kind { none, damaged, too_large, busy };
struct image_fault {
    image_fault_kind kind = image_fault_kind::none;
    std::string text; // "14033 x 19850 pixels, more than the 150 million allowed"
};
/// The first fault found in the page image opened last (reset by each
/// open_image and open_jpeg_check); a damaged image that no decoder
/// message explains is told as "damaged JPEG" or "damaged TIFF".
image_fault last_image_fault();
/// Records a fault of the page being decoded unless one is recorded.
void note_image_fault(image_fault_kind kind, std::string text);

/// Which decoder a page is opened with; each open starts a page's faults
/// afresh.
enum class image_kind { none, jpeg, tiff };
void start_image(image_kind kind);
/// True when a width x height page is within the decoder's bounds (else
/// its fault is noted).
bool size_allowed(uint64_t width, uint64_t height);
/// Reserves the working memory a page's decode needs beyond its bands: no
/// more than one page may take, granted from the user's budget. False
/// (logged, its fault noted) when the page is refused for it.
bool reserve_decode_memory(memory_grant &grant, uint64_t bytes, const char *what);
