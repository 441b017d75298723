// Windows printing terms: capability blob, paper numbers and names, text converters.
#include "windows-private.h"

#include "log.h"
#include "wire.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Converts between CUPS destination data and the fixed byte layouts and terms that Windows
// printing uses. get_caps queries the printer and packs its media, sources, resolutions and
// defaults into one block, with the PWG media keywords in slots behind it. The look-ups by form
// name, paper number or source id read that block back. job_settings_to_options and
// fill_phys_surface_info use them to turn a job's settings into CUPS options or a page geometry.
// Media sizes pass between three units: hundredths of a millimetre in CUPS, tenths in the blob,
// and whole millimetres in custom names.
static int keyword_index(ipp_attribute_t *attr, const char *keyword);
int media_size_from_name(const char *name, uint32_t *width_out, uint32_t *length_out);

namespace {

// CUPS reads this constant as a request to use its own default server connection, so no connection
// is opened or passed around here.
constexpr http_t *HTTP = CUPS_HTTP_DEFAULT;

// Windows paper numbers and their sizes, searched in this order.
struct paper_size {
    // Zero must stay out of the table, because paper_number_by_size returns 0 when no row fits.
    uint16_t number;
    // Both sides are in millimetres and are not interchangeable: 210 x 297 is paper 9, while the
    // turned sheet 297 x 210 has a row of its own, 77.
    double width_mm, length_mm;
};
// Gives millimetres at compile time, so in(8.5) is 215.9 and inch rows compare directly with
// metric ones.
constexpr double in(double inches)
{
    return inches * 25.4;
}
constexpr paper_size paper_sizes[] = {
    {1, in(8.5), in(11)},       {3, in(11), in(17)},        {4, in(17), in(11)},
    {5, in(8.5), in(14)},       {6, in(5.5), in(8.5)},      {7, in(7.25), in(10.5)},
    {8, 297, 420},              {9, 210, 297},              {11, 148, 210},
    {12, 257, 364},             {13, 182, 257},             {14, in(8.5), in(13)},
    {15, 215, 275},             {16, in(10), in(14)},       {19, in(3.875), in(8.875)},
    {20, in(4.125), in(9.5)},   {21, in(4.5), in(10.375)},  {22, in(4.75), in(11)},
    {23, in(5), in(11.5)},      {27, 110, 220},             {28, 162, 229},
    {29, 324, 458},             {30, 229, 324},             {31, 114, 162},
    {32, 114, 229},             {33, 250, 353},             {34, 176, 250},
    {35, 176, 125},             {36, 110, 230},             {37, in(3.875), in(7.5)},
    {38, in(3.625), in(6.5)},   {39, in(14.875), in(11)},   {40, in(8.5), in(12)},
    {43, 100, 148},             {44, in(9), in(11)},        {45, in(10), in(11)},
    {46, in(15), in(11)},       {47, 220, 220},             {50, in(9.5), in(12)},
    {51, in(9.5), in(15)},      {52, in(11.69), in(18)},    {53, in(9.27), in(12.69)},
    {57, 227, 356},             {58, 305, 487},             {59, in(8.5), in(12.69)},
    {60, 210, 330},             {63, 322, 445},             {64, 174, 235},
    {65, 201, 276},             {66, 420, 594},             {69, 200, 148},
    {70, 105, 148},             {75, in(11), in(8.5)},      {76, 420, 297},
    {77, 297, 210},             {78, 210, 148},             {79, 364, 257},
    {80, 257, 182},             {81, 148, 100},             {82, 148, 200},
    {83, 148, 105},             {88, 128, 182},             {89, 182, 128},
    {90, in(12), in(11)},       {93, 146, 215},             {94, 97, 151},
    {96, 102, 165},             {97, 102, 176},             {98, 125, 176},
    {99, 110, 208},             {101, 120, 230},            {102, 160, 230},
    {103, 120, 309},            {109, 165, 102},            {110, 176, 102},
    {112, 208, 110},            {113, 220, 110},            {114, 230, 120},
    {115, 230, 160},            {116, 309, 120},            {117, 324, 229},
    {118, 458, 324},
};
// Adding or dropping a row has to go with a change of this count, so an accidental edit of the
// table stops the build.
static_assert(std::size(paper_sizes) == 82);

// PWG name prefixes and their display names, searched in this order.
struct media_name {
    // Holds the PWG name without its trailing size part: "iso_a4" stands for "iso_a4_210x297mm".
    const char *prefix;
    const char *display;
};
constexpr media_name media_names[] = {
    {"iso_a0", "A0"},
    {"iso_a1", "A1"},
    {"iso_a2", "A2"},
    {"iso_a3", "A3"},
    {"iso_a4", "A4"},
    {"iso_a5", "A5"},
    {"iso_2a0", "2A0"},
    {"iso_b0", "B0"},
    {"iso_b1", "B1"},
    {"iso_b2", "B2"},
    {"iso_b3", "B3"},
    {"iso_b4", "B4"},
    {"iso_b5", "B5"},
    {"iso_c0", "C0"},
    {"iso_c1", "C1"},
    {"iso_c2", "C2"},
    {"iso_c3", "C3"},
    {"iso_c4", "C4"},
    {"iso_c5", "C5"},
    {"iso_dl", "Envelope DL"},
    {"iso_ra0", "RA0"},
    {"iso_ra1", "RA1"},
    {"iso_ra2", "RA2"},
    {"iso_ra3", "RA3"},
    {"iso_ra4", "RA4"},
    {"iso_sra0", "SRA0"},
    {"iso_sra1", "SRA1"},
    {"iso_sra2", "SRA2"},
    {"iso_sra3", "SRA3"},
    {"iso_sra4", "SRA4"},
    {"jis_b0", "JIS B0"},
    {"jis_b1", "JIS B1"},
    {"jis_b2", "JIS B2"},
    {"jis_b5", "JIS B5"},
    {"na_letter", "Letter"},
    {"na_legal", "Legal"},
    {"na_executive", "Executive"},
    {"na_edp", "EDP 11x14"},
    {"na_ledger", "Ledger"},
    {"na_super-b", "Super B"},
    {"na_c", "ANSI C"},
    {"na_d", "ANSI D"},
    {"na_e", "ANSI E"},
    {"na_arch-a", "Arch A"},
    {"na_arch-b", "Arch B"},
    {"na_arch-c", "Arch C"},
    {"na_arch-d", "Arch D"},
    {"na_arch-e", "Arch E"},
    {"na_govt-letter", "Government Letter"},
    {"na_number-10", "Envelope #10"},
    {"na_monarch", "Envelope Monarch"},
    {"na_super-a", "Super A"},
    {"oe_photo-16r", "Photo 16R"},
    {"oe_photo-s8r", "Photo S8R"},
    {"na_number-10-envelope", "Envelope #10"},
    {"monarch-envelope", "Envelope Monarch"},
    {"dl-envelope", "Envelope DL"},
};
static_assert(std::size(media_names) == 57);

// Shared result buffer of media_display_name. Text returned from it lasts only until the next call
// that finds no table row, so callers copy it at once, and two threads must not convert names
// together.
char display_buffer[32];

// Writes a 16-bit name field of `units` units at `out`.
void put_name(uint8_t *out, const char *text, size_t units)
{
    uint16_t name[FORM_NAME_UNITS] = {};
    latin1_to_utf16(text, name, units);
    std::memcpy(out, name, units * 2);
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464 and pass
// for a real small size.
uint16_t cap16(uint32_t v)
{
    return static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
}

// A missing attribute and a negative count both give 0. get_caps widens the result to 64 bits
// unsigned, where a negative count would become a huge one.
int value_count(ipp_attribute_t *attr)
{
    return attr ? std::max(ippGetCount(attr), 0) : 0;
}

// The default text of an option: the destination information's default,
// else the option set on the destination itself; may be null.
const char *default_text(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *option)
{
    ipp_attribute_t *a = cupsFindDestDefault(HTTP, dest, dinfo, option);
    // ippGetString gives null for a value that is not text, such as an enum. That case drops
    // through to the destination's own option.
    if (a && ippGetCount(a) > 0)
        if (const char *text = ippGetString(a, 0, nullptr))
            return text;
    return cupsGetOption(option, dest->num_options, dest->options);
}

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
    cupsGetDestMediaByName(HTTP, dest, dinfo, "iso_a4_210x297mm", flags, &unused);
}

int lookup_media_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                         unsigned flags, cups_size_t *size)
{
    build_media_db(dest, dinfo, flags);
    return cupsGetDestMediaByName(HTTP, dest, dinfo, name, flags, size) == 1;
}

int lookup_media_by_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int width, int length,
                         unsigned flags, cups_size_t *size)
{
    build_media_db(dest, dinfo, flags);
    return cupsGetDestMediaBySize(HTTP, dest, dinfo, width, length, flags, size) == 1;
}

// Clears just the loaded-media bit, so other matching flags the caller set still apply to the
// second attempt.
constexpr unsigned without_ready(unsigned flags)
{
    return (flags & ~unsigned{CUPS_MEDIA_FLAGS_READY}) | CUPS_MEDIA_FLAGS_DEFAULT;
}

// A media lookup by name: with the given flags, and when those ask for
// loaded media and the printer reports none, for the media it supports.
int media_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name, unsigned flags,
                  cups_size_t *size)
{
    if (lookup_media_by_name(dest, dinfo, name, flags, size))
        return 1;
    // Without the loaded-media flag a second lookup would only repeat the first, so a failure is
    // final here.
    return (flags & CUPS_MEDIA_FLAGS_READY) &&
           lookup_media_by_name(dest, dinfo, name, without_ready(flags), size);
}

int media_by_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int width, int length, unsigned flags,
                  cups_size_t *size)
{
    if (lookup_media_by_size(dest, dinfo, width, length, flags, size))
        return 1;
    return (flags & CUPS_MEDIA_FLAGS_READY) &&
           lookup_media_by_size(dest, dinfo, width, length, without_ready(flags), size);
}

// Reads one resolution value; falls back to the attribute's text.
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
    // The text is that of the whole attribute, not of value `i`, and the parser takes the
    // resolution at its start.
    if (ippAttributeString(attr, text, sizeof text) != 0 && text[0])
        parse_resolution_text(text, x, y);
}

// Reads an unsigned decimal number as strtol does; false when there is none
// or it is signed, negative or above 32 bits.
bool read_number(const char *p, char **end, uint32_t *out)
{
    // strtol would accept a leading sign, so it is refused before the call. `end` is not written
    // on this path, and callers may use it only after a true result.
    if (*p == '-' || *p == '+')
        return false;
    errno = 0;
    long v = std::strtol(p, end, 10);
    // The upper bound matters where long has 64 bits: 4294967296 parses without ERANGE but does
    // not fit the output.
    if (*end == p || errno == ERANGE || v < 0 || v > 0xFFFFFFFFL)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Dots per centimetre to dots per inch; 0 when the result does not fit.
uint32_t dpcm_to_dpi(double v)
{
    // Adding a half before floor rounds to the nearest integer: 118 dots per centimetre gives
    // 299.72, plus 0.5 is 300.22, hence 300.
    double dpi = std::floor(v * 2.54 + 0.5);
    return dpi >= 0 && dpi <= 0xFFFFFFFF ? static_cast<uint32_t>(dpi) : 0;
}

// Expects `out` to be zeroed and caps_defaults_at::size bytes long. A value counts only when its
// DM_ bit is in the mask, so a default that can't be found leaves both its bytes and its bit at
// zero.
void build_defaults(cups_dest_t *dest, cups_dinfo_t *dinfo, ipp_attribute_t *source_attr,
                    ipp_attribute_t *res_attr, bool color, bool duplex, bool collate, uint8_t *out)
{
    namespace at = caps_defaults_at;
    uint32_t fields = 0;

    if (const char *o = default_text(dest, dinfo, "orientation-requested")) {
        put_u16(out + at::orientation, strcasecmp(o, "landscape") == 0 ? 2 : 1);
        fields |= DM_ORIENTATION;
    }

    if (const char *m = default_text(dest, dinfo, "media")) {
        cups_size_t size{};
        // Prefers the loaded media and falls back to the supported ones. If neither knows the
        // name, no paper default of any kind is set.
        if (media_by_name(dest, dinfo, m, CUPS_MEDIA_FLAGS_READY, &size)) {
            auto width = static_cast<uint32_t>(hundredths_to_tenths(size.width));
            auto length = static_cast<uint32_t>(hundredths_to_tenths(size.length));
            put_u16(out + at::paper_width, cap16(width));
            put_u16(out + at::paper_length, cap16(length));
            uint16_t paper = paper_number_by_size(width, length);
            put_u16(out + at::paper_size, paper);
            // A size with a Windows number is announced by that number alone. For other sizes the
            // number is 0, and the width and length bits tell the reader to use the measurements.
            fields |= paper ? DM_PAPERSIZE : (DM_PAPERLENGTH | DM_PAPERWIDTH);
            // The media entries in get_caps get their form names from the same conversion, so
            // equal PWG names give equal form names in both places.
            put_name(out + at::form_name, media_display_name(m), FORM_NAME_UNITS);
            fields |= DM_FORMNAME;
        }
    }

    if (const char *s = default_text(dest, dinfo, "media-source")) {
        int k = keyword_index(source_attr, s);
        if (k >= 0) {
            // Source ids count from 1 in the blob, so index 0 in the attribute becomes id 1. This
            // must agree with the ids that get_caps writes.
            put_u16(out + at::default_source, static_cast<uint16_t>(k + 1));
            fields |= DM_DEFAULTSOURCE;
        }
    }

    // Resolution is searched in steps until one gives a non-zero x: the default attribute, the
    // first supported value, then the supported attribute's text. Zero means "not found yet"
    // throughout.
    uint32_t x = 0, y = 0;
    ipp_attribute_t *d = cupsFindDestDefault(HTTP, dest, dinfo, "printer-resolution");
    if (!d)
        d = cupsFindDestDefault(HTTP, dest, dinfo, "pwg-raster-document-resolution-supported");
    if (d) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int yres = 0;
        int xres = ippGetResolution(d, 0, &yres, &units);
        if (xres != 0)
            resolution_to_dpi(units, xres, yres, &x, &y);
    }
    if (x == 0 && res_attr) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int yres = 0;
        int xres = ippGetResolution(res_attr, 0, &yres, &units);
        if (xres != 0)
            resolution_to_dpi(units, xres, yres, &x, &y);
    }
    if (x == 0 && y == 0 && res_attr) {
        char text[128] = {};
        if (ippAttributeString(res_attr, text, sizeof text) != 0 && text[0])
            parse_resolution_text(text, &x, &y);
    }
    if (x != 0) {
        // Only the horizontal value is kept. No DM_YRESOLUTION bit is set here, so
        // default_resolution applies this number to both axes.
        put_u16(out + at::print_quality, cap16(x));
        fields |= DM_PRINTQUALITY;
    }

    const char *c = default_text(dest, dinfo, "print-color-mode");
    if (c || color) {
        // Here 2 means colour and 1 monochrome, which differs from the numbering in the job
        // settings, where 1 is colour. Any other default text, such as "auto", follows the
        // printer's ability: 2 on a colour printer, otherwise 1.
        uint16_t v = c && strcasecmp(c, "color") == 0        ? 2
                     : c && strcasecmp(c, "monochrome") == 0 ? 1
                     : color                                 ? 2
                                                             : 1;
        put_u16(out + at::color, v);
        fields |= DM_COLOR;
    }

    const char *sides = default_text(dest, dinfo, "sides");
    if (sides || duplex) {
        // A printer that can do duplex but has no default still gets the value 1, single-sided,
        // with its bit set. The numbers 1, 2 and 3 mean the same in job_settings_to_options.
        uint16_t v = sides && strcasecmp(sides, "two-sided-long-edge") == 0    ? 2
                     : sides && strcasecmp(sides, "two-sided-short-edge") == 0 ? 3
                                                                               : 1;
        put_u16(out + at::duplex, v);
        fields |= DM_DUPLEX;
    }

    const char *col = default_text(dest, dinfo, "collate");
    if (col || collate) {
        // A printer that supports collation gets 1 whatever its default text says. The text
        // decides only for a printer that did not report support.
        bool on = collate || (col && (strcasecmp(col, "true") == 0 || std::strcmp(col, "1") == 0));
        put_u16(out + at::collate, on ? 1 : 0);
        fields |= DM_COLLATE;
    }

    put_u32(out + at::fields, fields);
}

// Shared walk of the two look-ups back from a media entry to its PWG name.
template <typename Match>
int media_name_from_caps(const uint8_t *caps, char *dst, size_t dst_size, Match match)
{
    uint32_t m = get_u32(caps + caps_header_at::media_count);
    // The blob does not store its own length, so it is worked out from the three counts. 64-bit
    // arithmetic keeps large counts from wrapping.
    uint64_t caps_len = caps_header_at::size + uint64_t{caps_media_at::size} * m +
                        uint64_t{caps_source_at::size} * get_u32(caps + caps_header_at::source_count) +
                        uint64_t{caps_resolution_at::size} *
                            get_u32(caps + caps_header_at::resolution_count);
    for (uint32_t j = 0; j < m; ++j) {
        const uint8_t *entry = caps + caps_header_at::size + uint64_t{caps_media_at::size} * j;
        if (!match(entry))
            continue;
        // Slot j belongs to media entry j. get_caps keeps the two in step even when it skips
        // media.
        const char *keyword = reinterpret_cast<const char *>(caps + caps_len + MEDIA_KEYWORD_SIZE * j);
        size_t len = strnlen(keyword, MEDIA_KEYWORD_SIZE - 1);
        // A keyword that does not fit is refused, not cut, because a shortened name could not be
        // used to select the media. `dst` stays empty.
        if (len + 1 > dst_size) {
            LOGW("too short");
            return 0;
        }
        std::memcpy(dst, keyword, len);
        dst[len] = '\0';
        break;
    }
    // No match, an empty keyword slot and a found name are told apart only by this first
    // character, so the first two both give 0.
    return dst[0] != '\0';
}

} // namespace

// Widens one byte to one unit, so the text is taken as Latin-1. At most capacity - 1 characters
// are kept and the result is terminated. Units after the terminator are left as they were, so
// put_name zeroes its array beforehand.
void latin1_to_utf16(const char *src, uint16_t *dst, size_t capacity)
{
    if (!src || !dst || capacity == 0)
        return;
    size_t i = 0;
    for (; i + 1 < capacity && src[i]; ++i)
        dst[i] = static_cast<unsigned char>(src[i]);
    dst[i] = 0;
}

// Stops at a zero unit or after `count` units, so an unterminated field can be passed. Units from
// 0x80 up grow: 0xE9 becomes the two bytes 0xC3 0xA9, and 0x20AC becomes 0xE2 0x82 0xAC.
void utf16_to_utf8(const uint16_t *src, size_t count, char *dst, size_t dst_size)
{
    if (!src || !dst || dst_size == 0)
        return;
    size_t pos = 0;
    for (size_t i = 0; i < count && src[i]; ++i) {
        uint16_t c = src[i];
        unsigned char bytes[3];
        size_t n;
        if (c <= 0x7F) {
            bytes[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c <= 0x7FF) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else {
            bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        }
        // Using >= keeps one byte for the terminator. A character that does not fit is left out as
        // a whole, so the output does not end in a partial sequence.
        if (pos + n >= dst_size)
            break;
        std::memcpy(dst + pos, bytes, n);
        pos += n;
    }
    dst[pos] = '\0';
}

// Rounds halves up: 29704 gives 2970 and 29705 gives 2971. The addition is done in 64 bits because
// a value near the top of int would overflow, and negative sizes become 0.
int hundredths_to_tenths(int v)
{
    return v < 0 ? 0 : static_cast<int>((static_cast<int64_t>(v) + 5) / 10);
}

// Allows one millimetre on each side separately, which absorbs rounding between inch and metric
// sizes. Width is compared with width only, so a turned sheet does not match its upright form.
static bool size_matches(double ref_width, double ref_length, double width, double length)
{
    return std::fabs(ref_width - width) <= 1.0 && std::fabs(ref_length - length) <= 1.0;
}

// Takes tenths of a millimetre: 2159 x 2794 becomes 215.9 x 279.4 and finds paper 1. The first row
// within tolerance wins, so row order matters if sizes come close together.
uint16_t paper_number_by_size(uint32_t width, uint32_t length)
{
    double w = width / 10.0, l = length / 10.0;
    for (const auto &p : paper_sizes)
        if (size_matches(p.width_mm, p.length_mm, w, l))
            return p.number;
    return 0;
}

// Takes a non-null PWG name. The result is either a constant from the table or the shared buffer,
// so it must not be freed or kept across calls.
const char *media_display_name(const char *name)
{
    std::string_view n(name);
    size_t key = n.size();
    // Only a last part that contains a unit is cut off. "iso_a4_210x297mm" leaves a key of 6
    // characters, "iso_a4", while "na_letter" has no size part and is compared in full.
    if (auto us = n.rfind('_'); us != std::string_view::npos) {
        std::string_view size_part = n.substr(us);
        if (size_part.find("mm") != std::string_view::npos ||
            size_part.find("in") != std::string_view::npos)
            key = us;
    }
    // Only the first `key` characters are compared, so a longer row also matches when it begins
    // with the key. "na_number-10" therefore fits two rows, and the earlier one answers.
    for (const auto &row : media_names)
        if (std::strncmp(row.prefix, name, key) == 0)
            return row.display;
    // A name without a row is shown as its own key, cut to the 31 characters that fit in front of
    // the terminator.
    size_t len = std::min(key, sizeof display_buffer - 1);
    std::memcpy(display_buffer, name, len);
    display_buffer[len] = '\0';
    return display_buffer;
}

// Asks the printer first, because its media database may know names that carry no size. The
// outputs are in tenths of a millimetre and are written only on success.
int media_size_by_name(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                       uint32_t *width_out, uint32_t *length_out)
{
    cups_size_t size{};
    if (lookup_media_by_name(dest, dinfo, name, CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
        *width_out = static_cast<uint32_t>(hundredths_to_tenths(size.width));
        *length_out = static_cast<uint32_t>(hundredths_to_tenths(size.length));
        return 1;
    }
    // Covers names the printer lists but CUPS can't match, as long as the name ends in its
    // dimensions.
    return media_size_from_name(name, width_out, length_out);
}

// Reads the numbers behind the last underscore and gives tenths of a millimetre.
// "na_letter_8.5x11in" yields 8.5 and 11, scaled by 254 to 2159 x 2794; "iso_a4_210x297mm" is
// scaled by 10 to 2100 x 2970.
int media_size_from_name(const char *name, uint32_t *width_out, uint32_t *length_out)
{
    const char *us = std::strrchr(name, '_');
    if (!us)
        return 0;
    float w = 0, l = 0;
    int used = 0;
    // %n is not counted in the result, so 2 means both numbers were read and `used` marks where
    // the unit begins.
    if (std::sscanf(us + 1, "%fx%f%n", &w, &l, &used) != 2)
        return 0;
    // The rest must be exactly "in" to count as inches; any other ending is taken as millimetres.
    double scale = std::strcmp(us + 1 + used, "in") == 0 ? 25.4 * 10 : 10;
    // The scaled sizes stay in double until they are checked, since converting an out-of-range
    // value to an integer is undefined. NaN fails the comparisons below, and their negated form
    // turns that into a refusal.
    double width = std::floor(static_cast<double>(w) * scale + 0.5);
    double length = std::floor(static_cast<double>(l) * scale + 0.5);
    // A size from a name is outside input: it must be a real, storable size.
    if (!(width >= 0 && width <= 0xFFFFFFFF && length >= 0 && length <= 0xFFFFFFFF))
        return 0;
    *width_out = static_cast<uint32_t>(width);
    *length_out = static_cast<uint32_t>(length);
    return 1;
}

// Tries the name, then the measurements, then the printer's default media, then A4, and stops at
// the first success. The result is in CUPS units and carries margins as well, which is why a real
// media entry is preferred to bare dimensions. It gives 0 only when even A4 is not matched.
static int resolve_media_size(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name, int width_mm,
                       int length_mm, unsigned flags, cups_size_t *size)
{
    *size = cups_size_t{};
    if (name && *name && media_by_name(dest, dinfo, name, flags, size))
        return 1;
    // CUPS wants hundredths of a millimetre, so both sides are checked against INT32_MAX / 100
    // before they are multiplied. A zero on either side skips the lookup by size.
    if (width_mm > 0 && length_mm > 0 && width_mm <= INT32_MAX / 100 &&
        length_mm <= INT32_MAX / 100 &&
        media_by_size(dest, dinfo, width_mm * 100, length_mm * 100, flags, size))
        return 1;
    ipp_attribute_t *a = cupsFindDestDefault(HTTP, dest, dinfo, "media");
    if (a && ippGetCount(a) > 0)
        if (const char *text = ippGetString(a, 0, nullptr);
            text && lookup_media_by_name(dest, dinfo, text, CUPS_MEDIA_FLAGS_DEFAULT, size))
            return 1;
    return lookup_media_by_name(dest, dinfo, "iso_a4_210x297mm", CUPS_MEDIA_FLAGS_DEFAULT, size);
}

namespace {

// The size of a media name the job may carry: a media of the printer, a
// PWG name, a "Custom.WxHmm" size or a name with a size in it; 0 when none.
int job_media_size(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *media, int *width,
                   int *length)
{
    // The sources are tried from the most to the least specific. CUPS and the PWG tables already
    // use hundredths of a millimetre, while media_size_from_name gives tenths, so that branch
    // limits its values and multiplies by 10.
    cups_size_t size{};
    uint32_t w = 0, l = 0;
    if (media_by_name(dest, dinfo, media, CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
        *width = size.width;
        *length = size.length;
    } else if (pwg_media_t *pwg = pwgMediaForPWG(media)) {
        *width = pwg->width;
        *length = pwg->length;
    } else if (pwg_media_t *custom = pwgMediaForPPD(media)) {
        *width = custom->width;
        *length = custom->length;
    } else if (media_size_from_name(media, &w, &l) && w <= INT32_MAX / 10 && l <= INT32_MAX / 10) {
        *width = static_cast<int>(w * 10);
        *length = static_cast<int>(l * 10);
    } else {
        return 0;
    }
    // A source that reports a zero or negative side counts as no answer, although the outputs have
    // been written by then. job_paper_size then goes on to its next choice, which overwrites them.
    return *width > 0 && *length > 0;
}

} // namespace

// Sets both outputs on every path, in hundredths of a millimetre, so callers need no error check.
// The job's own "media" option comes first, then the printer's default, then A4 as 21000 x 29700.
void job_paper_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int num_options,
                    cups_option_t *options, int *width_out, int *length_out)
{
    const char *media = cupsGetOption("media", num_options, options);
    if (media && job_media_size(dest, dinfo, media, width_out, length_out))
        return;
    ipp_attribute_t *a = cupsFindDestDefault(HTTP, dest, dinfo, "media");
    const char *fallback = a && ippGetCount(a) > 0 ? ippGetString(a, 0, nullptr) : nullptr;
    if (fallback && job_media_size(dest, dinfo, fallback, width_out, length_out))
        return;
    *width_out = 21000;
    *length_out = 29700;
}

// 210 and 297 give "Custom.210x297mm", a form that job_media_size can read back.
void format_custom_media(int width_mm, int length_mm, char *buf, size_t buf_size)
{
    if (!buf || buf_size == 0)
        return;
    std::snprintf(buf, buf_size, "Custom.%dx%dmm", width_mm, length_mm);
    buf[buf_size - 1] = '\0';
}

int get_media_name_by_form_name_from_caps(const uint8_t *caps, const uint16_t *form_name,
                                          char *dst, size_t dst_size)
{
    // Cleared before the arguments are checked, so a caller that ignores the return value still
    // finds an empty string.
    if (dst && dst_size > 0)
        dst[0] = '\0';
    if (!caps || !dst || !form_name || dst_size == 0 || form_name[0] == 0)
        return 0;
    size_t units = 0;
    while (units < FORM_NAME_UNITS && form_name[units] != 0)
        ++units;
    // A form name that fills the field without a terminator is refused; the comparison below would
    // otherwise read one unit past its end.
    if (units == FORM_NAME_UNITS)
        return 0;
    // The terminator takes part in the comparison, so a name does not match a longer one that
    // starts with it. "A4" has 2 units and compares 3, that is 6 bytes.
    return media_name_from_caps(caps, dst, dst_size, [&](const uint8_t *entry) {
        return std::memcmp(entry + caps_media_at::form_name, form_name, (units + 1) * 2) == 0;
    });
}

// Numbers from FIRST_CUSTOM_PAPER up are handed out while a block is built, so they mean something
// only together with that block. When several media share a number, the first one listed is
// returned.
int get_media_name_by_id_from_caps(const uint8_t *caps, uint16_t paper, char *dst,
                                   size_t dst_size)
{
    if (dst && dst_size > 0)
        dst[0] = '\0';
    if (!caps || !dst || paper == 0 || dst_size == 0)
        return 0;
    return media_name_from_caps(caps, dst, dst_size, [&](const uint8_t *entry) {
        return get_u16(entry + caps_media_at::paper) == paper;
    });
}

// Both outputs are 0 after any failure, so zero tells callers that nothing usable was found.
// "600x1200dpi" gives 600 and 1200, "300dpi" gives 300 for both axes, and "118dpcm" is converted
// to 300 for both.
void parse_resolution_text(const char *text, uint32_t *x_out, uint32_t *y_out)
{
    *x_out = 0;
    *y_out = 0;
    if (!text || !*text)
        return;
    char buf[128];
    size_t len = std::strlen(text);
    // Text that would not fit is refused and not cut, as a cut could shorten a number or lose the
    // unit.
    if (len >= sizeof buf)
        return;
    // The loop includes the terminator. Lower case lets "X" and "DPCM" be recognised by the plain
    // comparisons that follow.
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
        // If either converted axis is 0, the pair is discarded, so no half-valid resolution gets
        // out.
        if ((x == 0) != (y == 0) || x == 0)
            return;
    }
    *x_out = x;
    *y_out = y;
}

// A missing vertical value takes over the horizontal one. Negative x values and unknown units give
// 0, which callers read as "no resolution". 118 per centimetre becomes 300 per inch.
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

// Gives the zero-based position of the first match, ignoring case, or -1. Null values are passed
// over but still take up a position, which keeps the index in line with the source ids.
static int keyword_index(ipp_attribute_t *attr, const char *keyword)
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

// `caps_len` is the blob without its keyword slots. The count is widened before multiplying so
// that a large media count can't wrap in 32 bits.
size_t caps_block_size(const uint8_t *caps, uint32_t caps_len)
{
    return caps_len + MEDIA_KEYWORD_SIZE * size_t{get_u32(caps + caps_header_at::media_count)};
}

// The inverse of caps_block_size for a block whose counts can't be taken for granted. It rebuilds
// the blob length from the header and accepts it only if blob and keyword slots together fill
// `size` exactly. Otherwise it gives -1.
int64_t caps_length_in_block(const uint8_t *block, size_t size)
{
    if (!block || size < caps_header_at::size)
        return -1;
    const uint64_t m = get_u32(block + caps_header_at::media_count);
    const uint64_t length = caps_header_at::size + uint64_t{caps_media_at::size} * m +
                            uint64_t{caps_source_at::size} * get_u32(block + caps_header_at::source_count) +
                            uint64_t{caps_resolution_at::size} *
                                get_u32(block + caps_header_at::resolution_count);
    // `m` is compared with `size` before it is multiplied by the slot size, which bounds the
    // product. The limit of INT32_MAX keeps the result usable as a positive 32-bit length.
    if (length > size || length > INT32_MAX || m > size || length + MEDIA_KEYWORD_SIZE * m != size)
        return -1;
    return static_cast<int64_t>(length);
}

// On success the caller owns the block and releases it with free; on -1 the outputs are unchanged.
// The block is sized for all reported values first, filled in order, then closed up if media were
// skipped. The reported length leaves out the keyword slots, so copying the block needs
// caps_block_size.
int get_caps(cups_dest_t *dest, cups_dinfo_t *dinfo, uint8_t **caps_out, uint32_t *caps_len_out)
{
    if (!caps_out || !caps_len_out)
        return -1;
    ipp_attribute_t *media_attr = cupsFindDestSupported(HTTP, dest, dinfo, "media");
    ipp_attribute_t *source_attr = cupsFindDestSupported(HTTP, dest, dinfo, "media-source");
    ipp_attribute_t *res_attr = cupsFindDestSupported(HTTP, dest, dinfo, "printer-resolution");
    if (!res_attr)
        res_attr = cupsFindDestSupported(HTTP, dest, dinfo,
                                         "pwg-raster-document-resolution-supported");
    const uint64_t n = static_cast<uint64_t>(value_count(media_attr));
    const uint64_t s = static_cast<uint64_t>(value_count(source_attr));
    const uint64_t r = static_cast<uint64_t>(value_count(res_attr));

    // `full` is the largest size the sections can take, with no media skipped. It must fit 32 bits
    // because the blob length is returned that way.
    const uint64_t full = caps_header_at::size + caps_media_at::size * n +
                          caps_source_at::size * s + caps_resolution_at::size * r;
    if (full > 0xFFFFFFFF)
        return -1;
    // Zeroed memory is relied on later: keyword slots get their text without a terminator, and
    // header bytes that are not set read as 0.
    auto *block = static_cast<uint8_t *>(std::calloc(full + MEDIA_KEYWORD_SIZE * n, 1));
    if (!block)
        return -1;

    auto check = [&](const char *option, const char *value) {
        return cupsCheckDestSupported(HTTP, dest, dinfo, option, value);
    };
    const bool color = check("print-color-mode", "color") > 0 || check("output-mode", "color") > 0;
    const bool duplex =
        check("sides", "two-sided-long-edge") > 0 || check("sides", "two-sided-short-edge") > 0;
    const bool collate = check("collate", "true") > 0 || check("Collate", "true") > 0;
    // This mask says which settings the printer offers, while the mask in the defaults says which
    // of them have a default value.
    uint32_t fields = 0;
    if (check("orientation-requested", nullptr) != 0)
        fields |= DM_ORIENTATION;
    if (media_attr)
        fields |= DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_FORMNAME;
    if (source_attr)
        fields |= DM_DEFAULTSOURCE;
    if (res_attr)
        fields |= DM_PRINTQUALITY;
    if (color)
        fields |= DM_COLOR;
    if (duplex)
        fields |= DM_DUPLEX;
    if (collate)
        fields |= DM_COLLATE;
    if (check("copies", nullptr) != 0)
        fields |= DM_COPIES;
    if (check("number-up", nullptr) != 0)
        fields |= DM_NUP;

    // Media entries; values without a name or size are skipped.
    uint8_t *cur = block + caps_header_at::size;
    // `cur` walks the sections and `slot` the keywords. Both advance only after a media is
    // accepted, which keeps entry j and keyword j together.
    uint8_t *slot = block + full;
    uint16_t next_custom = FIRST_CUSTOM_PAPER;
    uint32_t m = 0;
    // The minimums start at the top of the range so that the first media replaces them. With no
    // media kept they would remain there, and the header gets 0 instead.
    uint32_t min_w = UINT32_MAX, min_l = UINT32_MAX, max_w = 0, max_l = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const char *name = ippGetString(media_attr, static_cast<int>(i), nullptr);
        if (!name) {
            LOGW("unable to get media name");
            continue;
        }
        uint32_t width = 0, length = 0;
        if (!media_size_by_name(dest, dinfo, name, &width, &length)) {
            LOGW("unable to get '%s' sizes", name);
            continue;
        }
        put_u32(cur + caps_media_at::paper_width, width);
        put_u32(cur + caps_media_at::paper_length, length);
        min_w = std::min(min_w, width);
        min_l = std::min(min_l, length);
        max_w = std::max(max_w, width);
        max_l = std::max(max_l, length);
        uint16_t paper = paper_number_by_size(width, length);
        uint16_t kind = 1;
        if (paper == 0) {
            // Sizes outside the table get consecutive numbers in the order the printer lists them,
            // so the same media may have another number after the list changes.
            paper = next_custom++;
            kind = 2;
        }
        put_u16(cur + caps_media_at::paper, paper);
        put_u16(cur + caps_media_at::kind, kind);
        put_name(cur + caps_media_at::form_name, media_display_name(name), FORM_NAME_UNITS);
        size_t len = std::strlen(name);
        // One byte less than the slot is used, so the last byte remains zero and ends the text.
        if (len > MEDIA_KEYWORD_SIZE - 1) {
            LOGW("too long media name: '%s'", name);
            len = MEDIA_KEYWORD_SIZE - 1;
        }
        std::memcpy(slot, name, len);
        cur += caps_media_at::size;
        slot += MEDIA_KEYWORD_SIZE;
        ++m;
    }

    for (uint64_t i = 0; i < s; ++i) {
        const char *name = ippGetString(source_attr, static_cast<int>(i), nullptr);
        // Unlike media, a source without a name is kept, under the name "tray". Skipping it would
        // shift later ids away from the attribute positions that build_defaults uses.
        put_u16(cur + caps_source_at::id, static_cast<uint16_t>(i + 1));
        put_name(cur + caps_source_at::name, name ? name : "tray", SOURCE_NAME_UNITS);
        cur += caps_source_at::size;
    }

    for (uint64_t i = 0; i < r; ++i) {
        uint32_t x = 0, y = 0;
        // Values that can't be read are stored as 0 x 0 and not skipped, so the count in the
        // header can stay equal to the attribute's.
        read_resolution(res_attr, static_cast<int>(i), &x, &y);
        put_u32(cur + caps_resolution_at::x_dpi, x);
        put_u32(cur + caps_resolution_at::y_dpi, y);
        cur += caps_resolution_at::size;
    }

    // Squeeze the name slots of skipped media up behind the sections.
    uint8_t *omn_pos = block + full;
    assert(cur <= omn_pos && "cur == (uint8_t *)omn_pos");
    // Skipped media leave a gap between the sections and the keywords, but readers look for the
    // keywords directly behind the sections. The move may overlap itself when the gap is smaller
    // than the keyword area, so memcpy would not do.
    if (cur < omn_pos)
        std::memmove(cur, omn_pos, MEDIA_KEYWORD_SIZE * m);
    const auto caps_len = static_cast<uint32_t>(cur - block);

    put_u32(block + caps_header_at::color_supported, color);
    put_u32(block + caps_header_at::collate_supported, collate);
    put_u32(block + caps_header_at::duplex_supported, duplex);
    put_u32(block + caps_header_at::fields, fields);
    put_u32(block + caps_header_at::min_width, m ? min_w : 0);
    put_u32(block + caps_header_at::min_length, m ? min_l : 0);
    put_u32(block + caps_header_at::max_width, max_w);
    put_u32(block + caps_header_at::max_length, max_l);
    // Holds the number of media kept, not the number reported. The readers compute section offsets
    // from it, so a higher number would shift them.
    put_u32(block + caps_header_at::media_count, m);
    put_u32(block + caps_header_at::source_count, static_cast<uint32_t>(s));
    put_u32(block + caps_header_at::resolution_count, static_cast<uint32_t>(r));

    uint8_t defaults[caps_defaults_at::size] = {};
    build_defaults(dest, dinfo, source_attr, res_attr, color, duplex, collate, defaults);
    std::memcpy(block + caps_header_at::defaults, defaults, sizeof defaults);

    *caps_out = block;
    *caps_len_out = caps_len;
    LOG_DUMP_BYTES(block, caps_len);
    return 0;
}

namespace {

// Builds a list such as "sides=two-sided-long-edge tray=9". A null `dropped` means that the caller
// does not want the report.
void note_dropped(std::string *dropped, const char *name, const char *value)
{
    if (!dropped)
        return;
    if (!dropped->empty())
        *dropped += ' ';
    *dropped += name;
    *dropped += '=';
    *dropped += value;
}

} // namespace

// An empty or null value is neither added nor reported, so callers can pass the result of a failed
// mapping straight in. `force` skips the printer's check; without it an unsupported value goes to
// the dropped list. CUPS copies the strings, so a caller's buffer can be reused afterwards.
static void add_option_checked(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                        const char *value, int force, int *num_options, cups_option_t **options,
                        std::string *dropped)
{
    if (!name || !value || !*value)
        return;
    if (!force && cupsCheckDestSupported(HTTP, dest, dinfo, name, value) <= 0) {
        note_dropped(dropped, name, value);
        return;
    }
    *num_options = cupsAddOption(name, value, *num_options, options);
}

// One missing axis takes the value of the other: 600 and 0 give "600dpi", 600 and 1200 give
// "600x1200dpi". With neither, the text is empty and add_option_checked ignores it.
void format_resolution(char *buf, size_t buf_size, int x, int y)
{
    if (!buf || buf_size == 0)
        return;
    if (x <= 0 && y <= 0) {
        buf[0] = '\0';
        return;
    }
    if (x <= 0)
        x = y;
    if (y <= 0)
        y = x;
    if (x == y)
        std::snprintf(buf, buf_size, "%ddpi", x);
    else
        std::snprintf(buf, buf_size, "%dx%ddpi", x, y);
    buf[buf_size - 1] = '\0';
}

// Ids count from 1, so id 1 is the first entry behind the media section. An id of 0 or above the
// count gives 0 without touching `dst`.
int get_source_name_by_id_from_caps(const uint8_t *caps, uint32_t id, char *dst, size_t dst_size)
{
    if (!caps || !dst || dst_size == 0 || id == 0 ||
        id > get_u32(caps + caps_header_at::source_count))
        return 0;
    const uint8_t *entry = caps + caps_header_at::size +
                           uint64_t{caps_media_at::size} * get_u32(caps + caps_header_at::media_count) +
                           uint64_t{caps_source_at::size} * (id - 1);
    uint16_t name[SOURCE_NAME_UNITS];
    // Copied into an aligned array first, because a name inside the byte block need not lie on a
    // 16-bit boundary.
    std::memcpy(name, entry + caps_source_at::name, sizeof name);
    utf16_to_utf8(name, SOURCE_NAME_UNITS, dst, dst_size);
    return dst[0] != '\0';
}

// Prefers the stored default, then the first entry of the resolution section, then 300 x 300. A
// stored 0 is passed on as it is, so callers that divide or scale by the result must handle it.
void default_resolution(const uint8_t *caps, uint32_t *x_out, uint32_t *y_out)
{
    namespace d = caps_defaults_at;
    uint32_t x = 300, y = 300;
    if (caps && (get_u32(caps + d::fields) & DM_PRINTQUALITY)) {
        x = get_u16(caps + d::print_quality);
        y = (get_u32(caps + d::fields) & DM_YRESOLUTION) ? get_u16(caps + d::y_resolution) : x;
    } else if (caps && get_u32(caps + caps_header_at::resolution_count) != 0) {
        const uint8_t *first = caps + caps_header_at::size +
                               uint64_t{caps_media_at::size} * get_u32(caps + caps_header_at::media_count) +
                               uint64_t{caps_source_at::size} * get_u32(caps + caps_header_at::source_count);
        x = get_u32(first + caps_resolution_at::x_dpi);
        y = get_u32(first + caps_resolution_at::y_dpi);
    }
    *x_out = x;
    *y_out = y;
}

// The orientation value counts only when its field bit is set; without the bit the job is treated
// as portrait.
bool job_is_landscape(const uint8_t *settings)
{
    return (get_u32(settings + job_settings_at::fields) & JS_ORIENTATION) &&
           get_u16(settings + job_settings_at::orientation) == 2;
}

// The caller receives the option array and releases it with cupsFreeOptions. Values the printer
// refuses do not make the call fail; they are collected in `dropped`. -1 is returned only for null
// output pointers. `caps` may be null, in which case paper numbers and tray ids can't be turned
// into names.
int job_settings_to_options(cups_dest_t *dest, cups_dinfo_t *dinfo, const uint8_t *settings,
                            const uint8_t *caps, cups_option_t **options_out,
                            int *num_options_out, std::string *dropped)
{
    if (!options_out || !num_options_out)
        return -1;
    namespace at = job_settings_at;
    const uint32_t fields = get_u32(settings + at::fields);
    int n = 0;
    cups_option_t *options = nullptr;
    char buf[64];

    const uint32_t copies = get_u32(settings + at::copies);
    if ((fields & JS_COPIES) && copies != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%u", copies);
        add_option_checked(dest, dinfo, "copies", text, 1, &n, &options, dropped);
    }
    const uint16_t scale = get_u16(settings + at::scale);
    // Percentages outside 1 to 100 are ignored without being reported, so the job prints at its
    // normal size.
    if ((fields & JS_SCALE) && scale >= 1 && scale <= 100) {
        char text[16];
        std::snprintf(text, sizeof text, "%hu", scale);
        add_option_checked(dest, dinfo, "scaling", text, 1, &n, &options, dropped);
    }

    // Colour, duplex and source are not tied to a field bit; a value of 0 means the job did not
    // choose.
    const uint16_t color = get_u16(settings + at::color);
    const char *mode = color == 1 ? "color" : color == 2 ? "grayscale" : color == 3 ? "monochrome" : nullptr;
    if (mode) {
        // Grayscale falls back to monochrome when that is all the printer offers. If neither is
        // supported, the report names the mode that was asked for.
        if (cupsCheckDestSupported(HTTP, dest, dinfo, "print-color-mode", mode) > 0)
            n = cupsAddOption("print-color-mode", mode, n, &options);
        else if (std::strcmp(mode, "grayscale") == 0 &&
                 cupsCheckDestSupported(HTTP, dest, dinfo, "print-color-mode", "monochrome") > 0)
            n = cupsAddOption("print-color-mode", "monochrome", n, &options);
        else
            note_dropped(dropped, "print-color-mode", mode);
    }

    const uint16_t duplex = get_u16(settings + at::duplex);
    const char *sides = duplex == 1 ? "one-sided"
                        : duplex == 2 ? "two-sided-long-edge"
                        : duplex == 3 ? "two-sided-short-edge"
                                      : nullptr;
    add_option_checked(dest, dinfo, "sides", sides, 0, &n, &options, dropped);

    // Only switching collation on produces an option. Switched off, the printer's own default
    // stays in force.
    if ((fields & JS_COLLATE) && get_u16(settings + at::collate) != 0)
        add_option_checked(dest, dinfo, "collate", "true", 0, &n, &options, dropped);

    // The document turns landscape pages onto the paper itself (CUPS's
    // filter chains do not agree on how to do it), so CUPS is told that its
    // pages need no turning.
    if (fields & JS_ORIENTATION)
        add_option_checked(dest, dinfo, "orientation-requested", "3", 0, &n, &options, dropped);

    if (fields & (JS_X_RESOLUTION | JS_Y_RESOLUTION)) {
        int x = (fields & JS_X_RESOLUTION) ? get_u16(settings + at::x_resolution) : 0;
        int y = (fields & JS_Y_RESOLUTION) ? get_u16(settings + at::y_resolution) : 0;
        format_resolution(buf, sizeof buf, x, y);
        add_option_checked(dest, dinfo, "printer-resolution", buf, 0, &n, &options, dropped);
    }

    std::memset(buf, 0, sizeof buf);
    // The paper number is tried first. If it has no keyword, a complete width and length still
    // gives a custom size; without them the number is reported as dropped. A set of measurements
    // alone goes directly to the custom branch.
    if ((fields & JS_PAPER_SIZE) && caps &&
        get_media_name_by_id_from_caps(caps, get_u16(settings + at::paper_size), buf, sizeof buf)) {
        add_option_checked(dest, dinfo, "media", buf, 0, &n, &options, dropped);
    } else if ((fields & JS_PAPER_SIZE) && !((fields & JS_PAPER_LENGTH) && (fields & JS_PAPER_WIDTH))) {
        std::snprintf(buf, sizeof buf, "%u", get_u16(settings + at::paper_size));
        note_dropped(dropped, "paper", buf);
    } else if ((fields & JS_PAPER_LENGTH) && (fields & JS_PAPER_WIDTH)) {
        // Tenths are cut to whole millimetres, so 2159 x 2794 becomes "Custom.215x279mm". A side
        // under one millimetre becomes 0 and adds no option.
        uint32_t w = get_u32(settings + at::paper_width) / 10;
        uint32_t l = get_u32(settings + at::paper_length) / 10;
        if (w > 0 && l > 0 && w <= INT32_MAX && l <= INT32_MAX) {
            format_custom_media(static_cast<int>(w), static_cast<int>(l), buf, sizeof buf);
            // Forced past the printer's check, so a custom size is not dropped when the printer
            // does not confirm it.
            add_option_checked(dest, dinfo, "media", buf, 1, &n, &options, dropped);
        }
    }

    const uint32_t source = get_u32(settings + at::default_source);
    if (source != 0 && caps) {
        std::memset(buf, 0, sizeof buf);
        if (get_source_name_by_id_from_caps(caps, source, buf, sizeof buf)) {
            add_option_checked(dest, dinfo, "media-source", buf, 0, &n, &options, dropped);
        } else {
            std::snprintf(buf, sizeof buf, "%u", source);
            note_dropped(dropped, "tray", buf);
        }
    }

    *options_out = options;
    *num_options_out = n;
    return 0;
}

// Works out the page in device pixels from the query. Paper comes from form name, paper number or
// measurements, resolution from the query or the printer, and then margins are taken off. `reply`
// must hold surface_info_at::size bytes and is filled even when nothing matches, with A4 at 300
// dpi as the last resort.
void fill_phys_surface_info(cups_dest_t *dest, cups_dinfo_t *dinfo, const uint8_t *query,
                            const uint8_t *caps, uint8_t *reply)
{
    namespace q = surface_query_at;
    namespace r = surface_info_at;
    std::memset(reply, 0, r::size);
    const uint32_t fields = get_u32(query + q::fields);

    char name[64] = {};
    if (fields & JS_FORM_NAME) {
        uint16_t form[FORM_NAME_UNITS];
        std::memcpy(form, query + q::form_name, sizeof form);
        get_media_name_by_form_name_from_caps(caps, form, name, sizeof name);
    }
    // The form name has priority; the paper number is used only when the form name was absent or
    // unknown.
    if (!name[0] && (fields & JS_PAPER_SIZE) && caps)
        get_media_name_by_id_from_caps(caps, get_u16(query + q::paper_size), name, sizeof name);

    const uint32_t w = (fields & JS_PAPER_WIDTH) ? get_u32(query + q::paper_width) / 10 : 0;
    const uint32_t l = (fields & JS_PAPER_LENGTH) ? get_u32(query + q::paper_length) / 10 : 0;

    uint32_t x = (fields & JS_X_RESOLUTION) ? get_u16(query + q::x_resolution) : 0;
    uint32_t y = (fields & JS_Y_RESOLUTION) ? get_u16(query + q::y_resolution) : 0;
    // One missing axis replaces both with the printer's default, so a requested value is not mixed
    // with an unrelated one.
    if (x == 0 || y == 0)
        default_resolution(caps, &x, &y);
    // The printer's stored default can itself be 0, which would give a page of no pixels.
    if (x == 0)
        x = 300;
    if (y == 0)
        y = 300;

    cups_size_t size{};
    // The limit lets the later multiplication by 100 stay within int.
    const int w_mm = static_cast<int>(std::min<uint32_t>(w, INT32_MAX / 100));
    const int l_mm = static_cast<int>(std::min<uint32_t>(l, INT32_MAX / 100));
    if (!resolve_media_size(dest, dinfo, name, w_mm, l_mm, CUPS_MEDIA_FLAGS_READY, &size)) {
        // Without a matched media there are no known margins, so the whole A4 sheet counts as
        // printable.
        size = cups_size_t{};
        size.width = 21000;
        size.length = 29700;
    }
    // Measurements in the query override the matched media's, one side at a time, while its
    // margins are kept.
    if (w > 0)
        size.width = w_mm * 100;
    if (l > 0)
        size.length = l_mm * 100;

    double W = size.width / 100.0, H = size.length / 100.0;
    double left = size.left / 100.0, right = size.right / 100.0, top = size.top / 100.0,
           bottom = size.bottom / 100.0;
    // Landscape exchanges the sides and moves the margins with them, left with top and right with
    // bottom. This must come before the pixel sizes are computed, because x and y resolution may
    // differ.
    if ((fields & JS_ORIENTATION) && get_u16(query + q::orientation) == 2) {
        std::swap(W, H);
        std::swap(left, top);
        std::swap(right, bottom);
    }
    // Millimetres to pixels: A4 at 300 dpi gives 300 * 210 / 25.4 = 2480 wide and 300 * 297 / 25.4
    // = 3508 high, rounded to the nearest pixel.
    const long phys_w = std::lround(x * W / 25.4), phys_h = std::lround(y * H / 25.4);
    const long off_l = std::lround(x * left / 25.4), off_r = std::lround(x * right / 25.4);
    const long off_t = std::lround(y * top / 25.4), off_b = std::lround(y * bottom / 25.4);
    // Margins wider than a very small page would give a negative area, which would turn into a
    // huge number in the unsigned reply.
    const long printable_w = std::max(0L, phys_w - off_l - off_r);
    const long printable_h = std::max(0L, phys_h - off_t - off_b);
    // A scale of 0 is treated like a missing one and becomes 100 percent.
    const uint16_t scale = (fields & JS_SCALE) && get_u16(query + q::scale) ? get_u16(query + q::scale) : 100;

    auto put = [&](size_t at, long v) { put_u32(reply + at, static_cast<uint32_t>(v)); };
    put(r::phys_width_mm, std::lround(W));
    put(r::phys_height_mm, std::lround(H));
    put(r::printable_width, printable_w);
    put(r::printable_height, printable_h);
    put(r::x_dpi, x);
    put(r::y_dpi, y);
    put(r::one_a, 1);
    put(r::one_b, 1);
    put(r::one_c, 1);
    put(r::phys_width, phys_w);
    put(r::phys_height, phys_h);
    put(r::offset_x, off_l);
    put(r::offset_y, off_t);
    put(r::scale_x, scale);
    put(r::scale_y, scale);
    put(r::one_d, 1);
    // Without a blob the printer is taken as monochrome, so the surface gets 1 bit per pixel.
    put(r::bits_per_pixel, caps && get_u32(caps + caps_header_at::color_supported) ? 24 : 1);
    LOG_DUMP_BYTES(reply, r::size);
}
