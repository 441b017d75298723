// Helpers of the Windows printing terms that only the tests reach from
// outside: paper and media lookups, resolution texts.
#pragma once

#include "windows.h"

/// Hundredths of a millimetre to tenths, rounded; 0 for a negative value.
int hundredths_to_tenths(int v);
/// Windows paper number of a size in tenths of a millimetre; 0 when none.
uint16_t paper_number_by_size(uint32_t width, uint32_t length);
/// Display name of a PWG media name; valid until the next call.
const char *media_display_name(const char *name);
/// Size of a PWG media name in tenths of a millimetre; 1, or 0 when unknown.
int media_size_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                       uint32_t *width_out, uint32_t *length_out);
/// "Custom.WxHmm" into buf, always NUL-terminated.
void format_custom_media(int width_mm, int length_mm, char *buf, size_t buf_size);
/// PWG name of the first media entry of `caps` whose form name is `form_name`.
int get_media_name_by_form_name_from_caps(const uint8_t *caps, const uint16_t *form_name,
                                          char *dst, size_t dst_size);
/// The text of a "printer-resolution" option; empty when both are 0.
void format_resolution(char *buf, size_t buf_size, int x, int y);
/// "300dpi", "600x300dpi", "118dpcm" to dpi; 0 and 0 when unreadable.
void parse_resolution_text(const char *text, uint32_t *x_out, uint32_t *y_out);
/// One IPP resolution value to dpi; 0 and 0 for unknown units.
void resolution_to_dpi(int units, int xres, int yres, uint32_t *x_out, uint32_t *y_out);
/// The size written in a PWG media name ("x_foo_100x150mm", "..._4x6in"),
/// in tenths of a millimetre; 1, or 0 when the name holds none.
int media_size_from_name(const char *name, uint32_t *width_out, uint32_t *length_out);
/// UTF-8 name of paper source `id` (from 1) of the blob; 1 when found.
int get_source_name_by_id_from_caps(const uint8_t *caps, uint32_t id, char *dst, size_t dst_size);
/// The resolution to assume for a printer: its default, its first, or 300.
void default_resolution(const uint8_t *caps, uint32_t *x_out, uint32_t *y_out);
