// TIFF pages read by libtiff from memory, a band of rows at a time.
#pragma once

#include "image-reader.h"

#include <cstdint>
#include <memory>
#include <span>

/// A TIFF page's reader, started; null when it cannot be decoded or is too
/// large (logged). The bytes must outlive the reader.
std::unique_ptr<image_reader> open_tiff_reader(std::span<const uint8_t> data);
