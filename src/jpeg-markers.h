// The marker segments of a JPEG's header, as the page checks read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Walks the segments of a JPEG's header from the SOI on: `visit(marker,
// segment, length)` for each marker segment (`segment` behind its length
// bytes, `length` as the segment gives it) until it returns true, and
// `alone(marker)` for each marker without a segment (TEM, RSTn, SOI) until
// it returns true. False when the header runs out or is malformed before
// `visit` returns true, or when `alone` does.
template <typename Visit, typename Alone>
inline bool walk_jpeg_markers(std::span<const uint8_t> data, Visit visit, Alone alone)
{
    size_t pos = 2;
    while (pos + 4 <= data.size()) {
        if (data[pos] != 0xFF)
            return false;
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            if (alone(marker))
                return false;
            pos += 2;
            continue;
        }
        const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        if (length < 2 || pos + 2 + length > data.size())
            return false;
        if (visit(marker, data.data() + pos + 4, length))
            return true;
        pos += 2 + length;
    }
    return false;
}

// The same, passing over markers without a segment.
template <typename Visit>
inline bool walk_jpeg_header(std::span<const uint8_t> data, Visit visit)
{
    return walk_jpeg_markers(data, visit, [](uint8_t) { return false; });
}

// A frame header's marker (SOF0 to SOF15 but DHT, JPG and DAC).
inline bool is_frame_marker(uint8_t marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

