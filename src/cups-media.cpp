// What a destination's information says of media and resolutions.
#include "cups-media.h"

#include "papers.h"
#include "scheduler.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

http_t *lookup_http()
{
    if (http_t *http = scheduler())
        return http;
    return CUPS_HTTP_DEFAULT;
}

int value_count(ipp_attribute_t *attr)
{
    return attr ? std::max(ippGetCount(attr), 0) : 0;
}

const char *default_text(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *option)
{
    ipp_attribute_t *a = cupsFindDestDefault(lookup_http(), dest, dinfo, option);
    if (a && ippGetCount(a) > 0)
        if (const char *text = ippGetString(a, 0, nullptr))
            return text;
    return cupsGetOption(option, dest->num_options, dest->options);
}

namespace {

// The CUPS library builds a destination information's media database at
// its first lookup with the given flags (the loaded media's again whenever
// they are older than half a minute), and building it overwrites the
// buffer that holds the size parsed from a custom or self-describing name
// or from a size: that one lookup matches another paper. Every lookup is
// therefore preceded by one whose answer is not used, for a standard name
// that never uses that buffer, so the database exists before the lookup
// that counts.
void build_media_db(cups_dest_t *dest, cups_dinfo_t *dinfo, unsigned flags)
{
    cups_size_t unused{};
    cupsGetDestMediaByName(lookup_http(), dest, dinfo, "iso_a4_210x297mm", flags, &unused);
}

int lookup_media_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                         unsigned flags, cups_size_t *size)
{
    build_media_db(dest, dinfo, flags);
    return cupsGetDestMediaByName(lookup_http(), dest, dinfo, name, flags, size) == 1;
}

int lookup_media_by_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int width, int length,
                         unsigned flags, cups_size_t *size)
{
    build_media_db(dest, dinfo, flags);
    return cupsGetDestMediaBySize(lookup_http(), dest, dinfo, width, length, flags, size) == 1;
}

constexpr unsigned without_ready(unsigned flags)
{
    return (flags & ~unsigned{CUPS_MEDIA_FLAGS_READY}) | CUPS_MEDIA_FLAGS_DEFAULT;
}

} // namespace

int media_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name, unsigned flags,
                  cups_size_t *size)
{
    if (lookup_media_by_name(dest, dinfo, name, flags, size))
        return 1;
    return (flags & CUPS_MEDIA_FLAGS_READY) &&
           lookup_media_by_name(dest, dinfo, name, without_ready(flags), size);
}

namespace {

int media_by_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int width, int length, unsigned flags,
                  cups_size_t *size)
{
    if (lookup_media_by_size(dest, dinfo, width, length, flags, size))
        return 1;
    return (flags & CUPS_MEDIA_FLAGS_READY) &&
           lookup_media_by_size(dest, dinfo, width, length, without_ready(flags), size);
}

} // namespace

void read_resolution(ipp_attribute_t *attr, int i, uint32_t *x, uint32_t *y)
{
    ipp_res_t units = IPP_RES_PER_INCH;
    int yres = 0;
    int xres = ippGetResolution(attr, i, &yres, &units);
    if (xres != 0) {
        resolution_to_dpi(units, xres, yres, x, y);
        return;
    }
    char text[128] = {};
    if (ippAttributeString(attr, text, sizeof text) != 0 && text[0])
        parse_resolution_text(text, x, y);
}

namespace {

// Reads an unsigned decimal number as strtol does; false when there is none
// or it is signed, negative or above 32 bits.
bool read_number(const char *p, char **end, uint32_t *out)
{
    if (*p == '-' || *p == '+')
        return false;
    errno = 0;
    long v = std::strtol(p, end, 10);
    if (*end == p || errno == ERANGE || v < 0 || v > 0xFFFFFFFFL)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Dots per centimetre to dots per inch; 0 when the result does not fit.
uint32_t dpcm_to_dpi(double v)
{
    double dpi = std::floor(v * 2.54 + 0.5);
    return dpi >= 0 && dpi <= 0xFFFFFFFF ? static_cast<uint32_t>(dpi) : 0;
}

} // namespace

int media_size_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                       uint32_t *width_out, uint32_t *length_out)
{
    cups_size_t size{};
    if (lookup_media_by_name(dest, dinfo, name, CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
        *width_out = static_cast<uint32_t>(hundredths_to_tenths(size.width));
        *length_out = static_cast<uint32_t>(hundredths_to_tenths(size.length));
        return 1;
    }
    return media_size_from_name(name, width_out, length_out);
}

int resolve_media_size(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name, int width_mm,
                       int length_mm, unsigned flags, cups_size_t *size)
{
    *size = cups_size_t{};
    if (name && *name && media_by_name(dest, dinfo, name, flags, size))
        return 1;
    if (width_mm > 0 && length_mm > 0 && width_mm <= INT32_MAX / 100 &&
        length_mm <= INT32_MAX / 100 &&
        media_by_size(dest, dinfo, width_mm * 100, length_mm * 100, flags, size))
        return 1;
    ipp_attribute_t *a = cupsFindDestDefault(lookup_http(), dest, dinfo, "media");
    if (a && ippGetCount(a) > 0)
        if (const char *text = ippGetString(a, 0, nullptr);
            text && lookup_media_by_name(dest, dinfo, text, CUPS_MEDIA_FLAGS_DEFAULT, size))
            return 1;
    return lookup_media_by_name(dest, dinfo, "iso_a4_210x297mm", CUPS_MEDIA_FLAGS_DEFAULT, size);
}

void parse_resolution_text(const char *text, uint32_t *x_out, uint32_t *y_out)
{
    *x_out = 0;
    *y_out = 0;
    if (!text || !*text)
        return;
    char buf[128];
    size_t len = std::strlen(text);
    if (len >= sizeof buf)
        return;
    for (size_t i = 0; i <= len; ++i)
        buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    char *end = nullptr;
    uint32_t x = 0, y = 0;
    if (!read_number(buf, &end, &x))
        return;
    if (*end == 'x') {
        if (!read_number(end + 1, &end, &y))
            return;
    } else {
        y = x;
    }
    if (std::strstr(end, "dpcm")) {
        x = dpcm_to_dpi(x);
        y = dpcm_to_dpi(y);
        if ((x == 0) != (y == 0) || x == 0)
            return;
    }
    *x_out = x;
    *y_out = y;
}

void resolution_to_dpi(int units, int xres, int yres, uint32_t *x_out, uint32_t *y_out)
{
    uint32_t x = 0, y = 0;
    if (units == IPP_RES_PER_INCH) {
        x = xres < 0 ? 0 : static_cast<uint32_t>(xres);
        y = yres > 0 ? static_cast<uint32_t>(yres) : x;
    } else if (units == IPP_RES_PER_CM) {
        x = xres > 0 ? dpcm_to_dpi(xres) : 0;
        y = yres > 0 ? dpcm_to_dpi(yres) : x;
    }
    *x_out = x;
    *y_out = y;
}

int keyword_index(ipp_attribute_t *attr, const char *keyword)
{
    if (!attr || !keyword)
        return -1;
    for (int i = 0; i < ippGetCount(attr); ++i) {
        const char *v = ippGetString(attr, i, nullptr);
        if (v && strcasecmp(v, keyword) == 0)
            return i;
    }
    return -1;
}
