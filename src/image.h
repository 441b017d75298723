// Page image decoding: a JPEG or TIFF page held in memory to packed RGB,
// whole or a band of rows at a time.
//
// A decoded page is one malloc'd buffer of width x height x 3 bytes, rows
// from the top down, pixels left to right as red, green, blue, no row gap;
// the caller releases it with free().
#pragma once

#include "image-reader.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

/// Whether a page image is a TIFF by its first bytes (little- or big-endian).
bool is_tiff(std::span<const uint8_t> data);

/// Opens a JPEG or TIFF page recognised by its first bytes; null when it is
/// of neither kind, cannot be decoded or is too large (logged). The bytes
/// must outlive the reader.
std::unique_ptr<image_reader> open_image(std::span<const uint8_t> data);

/// How a JPEG goes into PostScript as it is: its components (0 when it
/// does not) and the ColorTransform to give the DCTDecode filter.
struct jpeg_embedding {
    int components = 0;
    int color_transform = 0;
};
/// A JPEG read only to check that it is whole: every entropy-coded block
/// decoded, its rows an eighth of the image's size each way; null as for
/// open_image.
std::unique_ptr<image_reader> open_jpeg_check(std::span<const uint8_t> data);

/// A JPEG that PostScript's DCTDecode filter takes as it is, in the colours
/// libjpeg gives it: baseline, 8 bits, grey, or colour whose coding its
/// markers say for certain (a JFIF marker, an Adobe marker, or both where
/// they agree). Anything else goes in as decoded rows.
jpeg_embedding jpeg_embeddable(std::span<const uint8_t> data);


/// Decodes a JPEG or TIFF page recognised by its first bytes; null on failure.
uint8_t *image_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height);
uint8_t *jpeg_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height);
uint8_t *tiff_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height);

