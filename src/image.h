// Page image decoding: a JPEG or TIFF page held in memory to packed RGB.
//
// A decoded page is one malloc'd buffer of width x height x 3 bytes, rows
// from the top down, pixels left to right as red, green, blue, no row gap;
// the caller releases it with free().
#pragma once

#include <cstdint>

/// Largest page decoded, in pixels: A4 at 1200 dpi (9921 x 14031) and A3 at
/// 600 dpi (7016 x 9921) fit. Larger images are refused, which also keeps
/// every size computation (the 4-byte TIFF raster, the RGB buffer, the
/// page text of twice the RGB size) far from overflowing.
constexpr uint64_t MAX_IMAGE_PIXELS = 150'000'000;

/// Decodes a JPEG or TIFF page recognised by its first bytes; null on failure.
uint8_t *image_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height);
uint8_t *jpeg_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height);
uint8_t *tiff_to_rgb(const uint8_t *data, uint64_t length, int *width, int *height);

/// Makes jpeg_to_rgb read through its own memory source even where the
/// library offers one (the source used with libraries that do not).
void image_use_own_jpeg_source(bool on);
