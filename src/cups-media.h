// What a destination's information says of media and resolutions: media
// looked up by name and by size (loaded media first), option defaults, and
// resolutions as dots per inch.
#pragma once

#include <cups/cups.h>

#include <cstdint>

/// The connection lookups in a destination's information go over: the
/// calling thread's bounded one to the scheduler. Most lookups read the
/// information alone, yet the library opens its own connection for each
/// given none (one with no time-outs, which a lookup of loaded media then
/// waits on).
http_t *lookup_http();

/// The number of values of an attribute; 0 for none.
int value_count(ipp_attribute_t *attr);
/// The default text of an option: the destination information's default,
/// else the option set on the destination itself; may be null.
const char *default_text(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *option);
/// A media lookup by name: with the given flags, and when those ask for
/// loaded media and the printer reports none, for the media it supports.
int media_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name, unsigned flags,
                  cups_size_t *size);
/// Reads one resolution value; falls back to the attribute's text.
void read_resolution(ipp_attribute_t *attr, int i, uint32_t *x, uint32_t *y);
/// "300dpi", "600x300dpi", "118dpcm" to dpi; 0 and 0 when unreadable.
void parse_resolution_text(const char *text, uint32_t *x_out, uint32_t *y_out);
/// One IPP resolution value to dpi; 0 and 0 for unknown units.
void resolution_to_dpi(int units, int xres, int yres, uint32_t *x_out, uint32_t *y_out);
/// The index of `keyword` among an attribute's values; -1 when absent.
int keyword_index(ipp_attribute_t *attr, const char *keyword);
/// Size of a PWG media name in tenths of a millimetre; 1, or 0 when unknown.
int media_size_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                       uint32_t *width_out, uint32_t *length_out);
/// The size a job's media comes to: its name, else its size, else the
/// printer's default media, else A4; 1 when found.
int resolve_media_size(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name, int width_mm,
                       int length_mm, unsigned flags, cups_size_t *size);
