// The capability blob: one printer described the way a Windows driver
// does, built from a destination's information, and read back.
//
// Integers are host order, records packed, lengths in tenths of a
// millimetre, resolutions in dpi, names 16-bit units ending at a 0 unit.
//
//   caps_header (132 bytes)
//     0   caps_defaults (88 bytes, below)
//     88  u32 color_supported     92  u32 collate_supported
//     96  u32 duplex_supported    100 u32 fields (capability bits)
//     104 u32 min_width   108 u32 min_length   112 u32 max_width   116 u32 max_length
//     120 u32 media_count 124 u32 source_count 128 u32 resolution_count
//   then media_count caps_media (80 bytes), source_count caps_source
//   (50 bytes) and resolution_count caps_resolution (8 bytes). caps_len is
//   132 + 80 m + 50 s + 8 r. Behind the blob, in the same block and never
//   sent, media_keywords: m slots of 64 bytes with the PWG media name of
//   each media entry.
//
//   caps_defaults (88 bytes)
//     0 u32 fields  4 u16 orientation  6 u16 paper_size  8 u16 paper_length
//     10 u16 paper_width  12 u16 default_source  14 u16 print_quality
//     16 u16 color  18 u16 duplex  20 u16 y_resolution  22 u16 collate
//     24 form_name (32 units)
//
//   caps_media (80 bytes)
//     0 u16 paper  2 u16 kind (1 Windows number, 2 assigned from 200)
//     4 u32 paper_length  8 u32 paper_width  12 form_name (32 units)  76 zero
//
//   caps_source (50 bytes): 0 u16 id (from 1), 2 name (24 units)
//   caps_resolution (8 bytes): 0 u32 x_dpi, 4 u32 y_dpi
#pragma once

#include <cups/cups.h>

#include <cstddef>
#include <cstdint>

namespace caps_defaults_at {
constexpr size_t fields = 0, orientation = 4, paper_size = 6, paper_length = 8, paper_width = 10,
                 default_source = 12, print_quality = 14, color = 16, duplex = 18,
                 y_resolution = 20, collate = 22, form_name = 24, size = 88;
static_assert(form_name + 32 * 2 == size);
} // namespace caps_defaults_at

namespace caps_header_at {
constexpr size_t defaults = 0, color_supported = 88, collate_supported = 92,
                 duplex_supported = 96, fields = 100, min_width = 104, min_length = 108,
                 max_width = 112, max_length = 116, media_count = 120, source_count = 124,
                 resolution_count = 128, size = 132;
static_assert(color_supported == caps_defaults_at::size && resolution_count + 4 == size);
} // namespace caps_header_at

namespace caps_media_at {
constexpr size_t paper = 0, kind = 2, paper_length = 4, paper_width = 8, form_name = 12,
                 size = 80;
static_assert(form_name + 32 * 2 + 4 == size);
} // namespace caps_media_at

namespace caps_source_at {
constexpr size_t id = 0, name = 2, size = 50;
static_assert(name + 24 * 2 == size);
} // namespace caps_source_at

namespace caps_resolution_at {
constexpr size_t x_dpi = 0, y_dpi = 4, size = 8;
static_assert(y_dpi + 4 == size);
} // namespace caps_resolution_at

constexpr size_t MEDIA_KEYWORD_SIZE = 64;
constexpr size_t FORM_NAME_UNITS = 32;
constexpr size_t SOURCE_NAME_UNITS = 24;
constexpr uint16_t FIRST_CUSTOM_PAPER = 200;

// Device-mode field bits.
enum : uint32_t {
    DM_ORIENTATION = 0x1,
    DM_PAPERSIZE = 0x2,
    DM_PAPERLENGTH = 0x4,
    DM_PAPERWIDTH = 0x8,
    DM_NUP = 0x40,
    DM_COPIES = 0x100,
    DM_DEFAULTSOURCE = 0x200,
    DM_PRINTQUALITY = 0x400,
    DM_COLOR = 0x800,
    DM_DUPLEX = 0x1000,
    DM_YRESOLUTION = 0x2000,
    DM_COLLATE = 0x8000,
    DM_FORMNAME = 0x10000,
};

/// Builds the capability blob (and its media_keywords appendix) of a
/// destination into one heap block released with free(); 0 or -1.
int get_caps(cups_dest_t *dest, cups_dinfo_t *dinfo, uint8_t **caps_out, uint32_t *caps_len_out);
/// The size of the whole block get_caps made for a blob of `caps_len`
/// bytes: the blob and its appendix of one keyword slot per media.
size_t caps_block_size(const uint8_t *caps, uint32_t caps_len);
/// The blob's length in a whole block of `size` bytes, or -1 when the
/// block's counts do not add up to that size.
int64_t caps_length_in_block(const uint8_t *block, size_t size);
/// PWG name of the first media entry of `caps` whose paper number is `paper`.
int get_media_name_by_id_from_caps(const uint8_t *caps, uint16_t paper, char *dst,
                                   size_t dst_size);
/// PWG name of the first media entry of `caps` whose form name is `form_name`.
int get_media_name_by_form_name_from_caps(const uint8_t *caps, const uint16_t *form_name,
                                          char *dst, size_t dst_size);
/// UTF-8 name of paper source `id` (from 1) of the blob; 1 when found.
int get_source_name_by_id_from_caps(const uint8_t *caps, uint32_t id, char *dst, size_t dst_size);
/// The resolution to assume for a printer: its default, its first, or 300.
void default_resolution(const uint8_t *caps, uint32_t *x_out, uint32_t *y_out);
