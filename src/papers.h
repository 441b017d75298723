// Windows paper numbers and PWG media names: the sizes of both, the names
// to display, and the name of a custom size.
#pragma once

#include <cstddef>
#include <cstdint>

/// Hundredths of a millimetre to tenths, rounded; 0 for a negative value.
int hundredths_to_tenths(int v);
/// Windows paper number of a size in tenths of a millimetre; 0 when none.
uint16_t paper_number_by_size(uint32_t width, uint32_t length);
/// Display name of a PWG media name; valid until the next call.
const char *media_display_name(const char *name);
/// The size written in a PWG media name ("x_foo_100x150mm", "..._4x6in"),
/// in tenths of a millimetre; 1, or 0 when the name holds none.
int media_size_from_name(const char *name, uint32_t *width_out, uint32_t *length_out);
/// "Custom.WxHmm" into buf, always NUL-terminated.
void format_custom_media(int width_mm, int length_mm, char *buf, size_t buf_size);
