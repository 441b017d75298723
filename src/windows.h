// Windows printing terms: capability blob, paper numbers and names, text converters.
//
// The capability blob describes one printer the way a Windows driver does.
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
#include <string>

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

// The client's job settings inside a start-doc payload (offsets from the
// start of the payload; bytes 0-7 are the job key and the printer id).
namespace job_settings_at {
constexpr size_t copies = 8, paper_size = 12, paper_width = 14, paper_length = 18,
                 x_resolution = 22, y_resolution = 24, duplex = 26, orientation = 28,
                 collate = 32, default_source = 34, color = 40, fields = 42, scale = 46,
                 end = 62, size = 54;
static_assert(end - copies == size && scale + 2 + 14 == end);
} // namespace job_settings_at

// The surface query (the whole query payload, at least 122 bytes).
namespace surface_query_at {
constexpr size_t printer_id = 0, fields = 4, paper_size = 8, paper_width = 10,
                 paper_length = 14, x_resolution = 18, y_resolution = 20, orientation = 22,
                 scale = 24, form_name = 26, size = 122;
static_assert(form_name + 64 + 32 == size);
} // namespace surface_query_at

// The surface reply; pixels are device pixels at x_dpi and y_dpi.
namespace surface_info_at {
constexpr size_t phys_width_mm = 8, phys_height_mm = 12, printable_width = 16,
                 printable_height = 20, x_dpi = 24, y_dpi = 28, one_a = 32, one_b = 36,
                 one_c = 40, phys_width = 44, phys_height = 48, offset_x = 52, offset_y = 56,
                 scale_x = 60, scale_y = 64, one_d = 68, bits_per_pixel = 72, size = 92;
static_assert(bits_per_pixel + 4 + 16 == size);
} // namespace surface_info_at

// The client's field bits of job settings and surface queries.
enum : uint32_t {
    JS_ORIENTATION = 0x1,
    JS_PAPER_SIZE = 0x2,
    JS_PAPER_LENGTH = 0x4,
    JS_PAPER_WIDTH = 0x8,
    JS_SCALE = 0x10,
    JS_X_RESOLUTION = 0x20,
    JS_Y_RESOLUTION = 0x40,
    JS_FORM_NAME = 0x80,
    JS_COPIES = 0x100,
    JS_COLLATE = 0x200,
};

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

/// Latin-1 to 16-bit units; at most capacity - 1 characters and a 0 unit.
void latin1_to_utf16(const char *src, uint16_t *dst, size_t capacity);
/// At most `count` 16-bit units to UTF-8, never cutting a character; always
/// NUL-terminated within dst_size.
void utf16_to_utf8(const uint16_t *src, size_t count, char *dst, size_t dst_size);

/// The paper a job prints on, in hundredths of a millimetre: the size of its
/// "media" option, else (without one) the printer's default media, else A4.
void job_paper_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int num_options,
                    cups_option_t *options, int *width_out, int *length_out);
/// True when job settings of a start-doc payload ask for landscape.
bool job_is_landscape(const uint8_t *settings);
/// PWG name of the first media entry of `caps` whose paper number is `paper`.
int get_media_name_by_id_from_caps(const uint8_t *caps, uint16_t paper, char *dst,
                                   size_t dst_size);

/// CUPS options for the job settings of a start-doc payload (at least 62
/// bytes); -1 only when an output pointer is null. The settings that the
/// printer does not take are appended to `dropped`, when given, as
/// "name=value" words.
int job_settings_to_options(cups_dest_t *dest, cups_dinfo_t *dinfo, const uint8_t *settings,
                            const uint8_t *caps, cups_option_t **options_out,
                            int *num_options_out, std::string *dropped = nullptr);
/// The 92-byte surface reply to a 122-byte surface query.
void fill_phys_surface_info(cups_dest_t *dest, cups_dinfo_t *dinfo, const uint8_t *query,
                            const uint8_t *caps, uint8_t *reply);

/// Builds the capability blob (and its media_keywords appendix) of a
/// destination into one heap block released with free(); 0 or -1.
int get_caps(cups_dest_t *dest, cups_dinfo_t *dinfo, uint8_t **caps_out, uint32_t *caps_len_out);
/// The size of the whole block get_caps made for a blob of `caps_len`
/// bytes: the blob and its appendix of one keyword slot per media.
size_t caps_block_size(const uint8_t *caps, uint32_t caps_len);
/// The blob's length in a whole block of `size` bytes, or -1 when the
/// block's counts do not add up to that size.
int64_t caps_length_in_block(const uint8_t *block, size_t size);
