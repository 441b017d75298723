// Windows printing terms: a job's settings as CUPS options and the
// surface a printer gives a page, beside the capability blob and the
// Windows text of its own headers.
#pragma once

#include "caps.h"
#include "windows-text.h"

#include <cups/cups.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

/// The paper a job prints on, in hundredths of a millimetre: the size of its
/// "media" option, else (without one) the printer's default media, else A4.
void job_paper_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int num_options,
                    cups_option_t *options, int *width_out, int *length_out);
/// True when job settings of a start-doc payload ask for landscape.
bool job_is_landscape(const uint8_t *settings);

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
/// The text of a "printer-resolution" option; empty when both are 0.
void format_resolution(char *buf, size_t buf_size, int x, int y);
