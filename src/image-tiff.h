// TIFF pages read by libtiff from memory, a band of rows at a time.
#pragma once

#include "image-reader.h"

#include <cstdint>
#include <memory>
#include <span>

#include <tiffio.h>

/// A TIFF that libtiff reads from bytes in memory, which must outlive it:
/// the bytes are offered as the mapped file, so strips are read in place.
/// Opened by its constructor (get() is null when libtiff cannot read it),
/// closed by its destructor; one thread's at a time.
class memory_tiff {
public:
    explicit memory_tiff(std::span<const uint8_t> data);
    ~memory_tiff();
    memory_tiff(const memory_tiff &) = delete;
    memory_tiff &operator=(const memory_tiff &) = delete;
    TIFF *get() const { return tif_; }

    struct state {
        const uint8_t *data;
        uint64_t size;
        uint64_t pos;
    };

private:
    state state_;
    TIFF *tif_ = nullptr;
};

/// A TIFF page's reader, started; null when it cannot be decoded or is too
/// large (logged). The bytes must outlive the reader.
std::unique_ptr<image_reader> open_tiff_reader(std::span<const uint8_t> data);
/// The same, of the TIFF already open in `file` over `data`.
std::unique_ptr<image_reader> open_tiff_reader(std::span<const uint8_t> data, std::unique_ptr<memory_tiff> file);
