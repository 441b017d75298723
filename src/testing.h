// What only the tests reach of the service from outside: faults they
// force through its own code and lookups they check. Nothing of the
// service calls these from another file.
#pragma once

#include <cstdint>
#include <span>

/// Makes the decompressor's create call pass a version the library does
/// not have, so that libjpeg raises its error while the record is created.
void ljpeg_break_create(bool on);

/// The bound function for one of the bound names; null for any other
/// name.
void *get_func(const char *name);

/// Makes jpeg_to_rgb read through its own memory source even where the
/// library offers one (the source used with libraries that do not).
void image_use_own_jpeg_source(bool on);

/// The whole-image coefficient buffer libjpeg needs to decode a JPEG of
/// several scans (progressive, or one component a scan), in bytes; 0 for
/// a JPEG of one scan, or one whose header cannot be read.
uint64_t jpeg_coefficient_bytes(std::span<const uint8_t> data);
