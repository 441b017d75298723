// A TIFF page's strips as they came: which pages PostScript reads that way
// (the layout its image operator takes, a compression one of its filters
// decodes), and the check that every strip decodes whole, on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tiffio.h>

/// How a TIFF page's strips go into a document as they are.
struct tiff_strips {
    int width = 0, height = 0;
    int components = 0; // 1 (grey, bilevel) or 3 (RGB); 0: the page does not go as its strips
    int bits = 8;       // per component: 8, or 1 for a bilevel page
    bool white_is_zero = false;
    /// The PostScript filter the strips' data go through, its parameters
    /// given in terms of `r`, the rows of the strip being painted.
    std::string decoder;
    struct strip {
        size_t offset = 0, length = 0;
        int first_row = 0, rows = 0;
    };
    std::vector<strip> strips;
    size_t strip_bytes = 0; // the strips' lengths added up

    /// The bytes of the image's own raster: a bit a pixel for a bilevel
    /// page, a byte a sample otherwise.
    uint64_t raster_bytes() const;
};

/// The strips of a TIFF page (open in `tif`, read from `data`) whose image PostScript of `language_level`
/// (2 for an unknown one) reads as it is stored: 8-bit RGB or grey or
/// bilevel, in one plane, without extra samples, top row first, in
/// strips of LZW (with TIFF's horizontal predictor on Level 3), Deflate
/// (Level 3), PackBits or CCITT Group 3 or 4 coding, whose strips' bytes
/// add up to no more than the file. Components 0 for any other page, which
/// goes as decoded rows.
tiff_strips plan_tiff_strips(TIFF *tif, std::span<const uint8_t> data, int language_level);

/// Strips being decoded, each whole, on threads of their own, the decodes
/// thrown away.
class strip_check {
public:
    virtual ~strip_check() = default;
    /// Waits for the check, doing what no thread has taken on: true when
    /// every strip decoded to all its rows without libtiff finding fault.
    virtual bool whole() = 0;
};
/// Starts the check of `plan`'s strips on `threads` helper threads (none:
/// all of it is done by whole()). Null when the memory for it is not to be
/// had. The bytes must outlive the check.
std::unique_ptr<strip_check> start_strip_check(std::span<const uint8_t> data, const tiff_strips &plan,
                                               unsigned threads);
