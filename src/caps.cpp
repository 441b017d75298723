// The capability blob, built from a destination's information and read
// back.
#include "caps.h"

#include "cups-media.h"
#include "log.h"
#include "papers.h"
#include "windows-text.h"
#include "wire.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Writes a 16-bit name field of `units` units at `out`.
void put_name(uint8_t *out, const char *text, size_t units)
{
    // The name is built in a zeroed local array and copied as bytes, because `out` is only a
    // position in a byte block and need not be aligned for uint16_t. `units` must not exceed
    // FORM_NAME_UNITS, the size of that array, even when the field being filled is a source name.
    uint16_t name[FORM_NAME_UNITS] = {};
    latin1_to_utf16(text, name, units);
    std::memcpy(out, name, units * 2);
}

// Clamps instead of letting the cast wrap: 70000 becomes 65535, where a plain cast would give
// 4464.
uint16_t cap16(uint32_t v)
{
    return static_cast<uint16_t>(std::min<uint32_t>(v, 65535));
}

// Fills `out`, which must arrive zeroed, with the destination's default settings. A value that
// can't be determined is left at zero with its bit clear in `fields`, so a reader must test the
// bit before trusting the value.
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
        // When the size can't be found, none of the paper fields is flagged, not even the form
        // name.
        if (media_by_name(dest, dinfo, m, CUPS_MEDIA_FLAGS_READY, &size)) {
            auto width = static_cast<uint32_t>(hundredths_to_tenths(size.width));
            // CUPS gives sizes in hundredths of a millimetre and the blob holds tenths: A4's 21000
            // by 29700 becomes 2100 by 2970, the unit in which paper_number_by_size is asked.
            auto length = static_cast<uint32_t>(hundredths_to_tenths(size.length));
            put_u16(out + at::paper_width, cap16(width));
            put_u16(out + at::paper_length, cap16(length));
            uint16_t paper = paper_number_by_size(width, length);
            put_u16(out + at::paper_size, paper);
            // Width and length are written in either case, but flagged only when no paper number
            // matches the size; a known paper is announced by its number alone.
            fields |= paper ? DM_PAPERSIZE : (DM_PAPERLENGTH | DM_PAPERWIDTH);
            put_name(out + at::form_name, media_display_name(m), FORM_NAME_UNITS);
            fields |= DM_FORMNAME;
        }
    }

    if (const char *s = default_text(dest, dinfo, "media-source")) {
        int k = keyword_index(source_attr, s);
        if (k >= 0) {
            // Sources are numbered from 1 by their place in `source_attr`, as get_caps numbers its
            // source entries; the two must stay in step. A default that is not in the list leaves
            // the field unset.
            put_u16(out + at::default_source, static_cast<uint16_t>(k + 1));
            fields |= DM_DEFAULTSOURCE;
        }
    }

    // The resolution is sought in steps, each tried only while `x` is still 0: the destination's
    // default, then the first supported value, then the supported attribute parsed as text.
    uint32_t x = 0, y = 0;
    ipp_attribute_t *d = cupsFindDestDefault(lookup_http(), dest, dinfo, "printer-resolution");
    if (!d)
        d = cupsFindDestDefault(lookup_http(), dest, dinfo, "pwg-raster-document-resolution-supported");
    if (d) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int yres = 0;
        int xres = ippGetResolution(d, 0, &yres, &units);
        // ippGetResolution returns 0 when the attribute holds no resolution value; `x` then stays
        // 0 and the next step gets its turn.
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
        put_u16(out + at::print_quality, cap16(x));
        fields |= DM_PRINTQUALITY;
    }

    const char *c = default_text(dest, dinfo, "print-color-mode");
    if (c || color) {
        // 2 is colour and 1 monochrome. An explicit default wins over the capability; any other
        // text, or none, follows `color`. So "monochrome" on a colour printer gives 1, while
        // "auto" on the same printer gives 2.
        uint16_t v = c && strcasecmp(c, "color") == 0        ? 2
                     : c && strcasecmp(c, "monochrome") == 0 ? 1
                     : color                                 ? 2
                                                             : 1;
        put_u16(out + at::color, v);
        fields |= DM_COLOR;
    }

    const char *sides = default_text(dest, dinfo, "sides");
    if (sides || duplex) {
        // 1 is one-sided, 2 turns on the long edge and 3 on the short edge. A duplex printer with
        // no default for sides gets 1, flagged as known.
        uint16_t v = sides && strcasecmp(sides, "two-sided-long-edge") == 0    ? 2
                     : sides && strcasecmp(sides, "two-sided-short-edge") == 0 ? 3
                                                                               : 1;
        put_u16(out + at::duplex, v);
        fields |= DM_DUPLEX;
    }

    const char *col = default_text(dest, dinfo, "collate");
    if (col || collate) {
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
    // Callers must have set dst[0] to zero: with no match nothing is written to `dst`, and the
    // result is read from its first byte.
    uint32_t m = get_u32(caps + caps_header_at::media_count);
    // The PWG names are not within the blob's own length but in fixed slots right behind it, slot
    // j for media entry j. The length is therefore recomputed from the three counts in the header
    // to find them.
    uint64_t caps_len = caps_header_at::size + uint64_t{caps_media_at::size} * m +
                        uint64_t{caps_source_at::size} * get_u32(caps + caps_header_at::source_count) +
                        uint64_t{caps_resolution_at::size} *
                            get_u32(caps + caps_header_at::resolution_count);
    for (uint32_t j = 0; j < m; ++j) {
        const uint8_t *entry = caps + caps_header_at::size + uint64_t{caps_media_at::size} * j;
        if (!match(entry))
            continue;
        const char *keyword = reinterpret_cast<const char *>(caps + caps_len + MEDIA_KEYWORD_SIZE * j);
        // The scan stops one byte short of the slot's end, so a slot without a terminator can't
        // lead the read into the next one.
        size_t len = strnlen(keyword, MEDIA_KEYWORD_SIZE - 1);
        // A name that does not fit is refused, not cut, since a shortened keyword would name
        // another medium or none.
        if (len + 1 > dst_size) {
            LOGW("too short");
            return 0;
        }
        std::memcpy(dst, keyword, len);
        dst[len] = '\0';
        // The first matching entry wins. Media of the same size can share a paper number, so the
        // order of the destination's list decides between them.
        break;
    }
    return dst[0] != '\0';
}

} // namespace

// Returns 1 with the PWG name in `dst`, or 0 with `dst` empty if it has any room. `form_name` is
// read up to its terminator or FORM_NAME_UNITS units, whichever comes first.
int get_media_name_by_form_name_from_caps(const uint8_t *caps, const uint16_t *form_name,
                                          char *dst, size_t dst_size)
{
    if (dst && dst_size > 0)
        dst[0] = '\0';
    if (!caps || !dst || !form_name || dst_size == 0 || form_name[0] == 0)
        return 0;
    size_t units = 0;
    while (units < FORM_NAME_UNITS && form_name[units] != 0)
        ++units;
    // With no terminator within the field, the comparison below would take in one unit more than
    // the field has.
    if (units == FORM_NAME_UNITS)
        return 0;
    return media_name_from_caps(caps, dst, dst_size, [&](const uint8_t *entry) {
        // The terminator is compared too, so that a name doesn't match a longer one it begins: for
        // "A4" three units, 6 bytes, are compared, and "A4 Small" differs at the third.
        return std::memcmp(entry + caps_media_at::form_name, form_name, (units + 1) * 2) == 0;
    });
}

int get_media_name_by_id_from_caps(const uint8_t *caps, uint16_t paper, char *dst,
                                   size_t dst_size)
{
    if (dst && dst_size > 0)
        dst[0] = '\0';
    // Paper 0 is refused because it means "no known number"; get_caps replaces it with a custom
    // number before storing an entry.
    if (!caps || !dst || paper == 0 || dst_size == 0)
        return 0;
    return media_name_from_caps(caps, dst, dst_size, [&](const uint8_t *entry) {
        return get_u16(entry + caps_media_at::paper) == paper;
    });
}

// The size of blob and name slots together; `caps_len` covers only the header and the three
// sections. With 3 media the result is caps_len + 3 * MEDIA_KEYWORD_SIZE.
size_t caps_block_size(const uint8_t *caps, uint32_t caps_len)
{
    return caps_len + MEDIA_KEYWORD_SIZE * size_t{get_u32(caps + caps_header_at::media_count)};
}

// The inverse of caps_block_size: finds the blob's length from the counts within a block of known
// total size, or -1 if the two disagree. The look-ups here take no size and rely on the counts, so
// a block of uncertain origin has to pass this first.
int64_t caps_length_in_block(const uint8_t *block, size_t size)
{
    // The counts lie in the header, so a block shorter than that can't even be asked for them.
    if (!block || size < caps_header_at::size)
        return -1;
    const uint64_t m = get_u32(block + caps_header_at::media_count);
    // Summed in 64 bits, as counts near the 32-bit limit would otherwise wrap to a small,
    // plausible length.
    const uint64_t length = caps_header_at::size + uint64_t{caps_media_at::size} * m +
                            uint64_t{caps_source_at::size} * get_u32(block + caps_header_at::source_count) +
                            uint64_t{caps_resolution_at::size} *
                                get_u32(block + caps_header_at::resolution_count);
    // The total must match exactly: a block with bytes left over is rejected just like one cut
    // short.
    if (length > size || length > INT32_MAX || m > size || length + MEDIA_KEYWORD_SIZE * m != size)
        return -1;
    return static_cast<int64_t>(length);
}

// Builds the blob and its name slots in one allocation. On 0 the caller owns `*caps_out` and
// releases it with free; on -1 neither output is touched. `*caps_len_out` leaves out the name
// slots, whose extent caps_block_size gives.
int get_caps(cups_dest_t *dest, cups_dinfo_t *dinfo, uint8_t **caps_out, uint32_t *caps_len_out)
{
    if (!caps_out || !caps_len_out)
        return -1;
    ipp_attribute_t *media_attr = cupsFindDestSupported(lookup_http(), dest, dinfo, "media");
    ipp_attribute_t *source_attr = cupsFindDestSupported(lookup_http(), dest, dinfo, "media-source");
    ipp_attribute_t *res_attr = cupsFindDestSupported(lookup_http(), dest, dinfo, "printer-resolution");
    if (!res_attr)
        res_attr = cupsFindDestSupported(lookup_http(), dest, dinfo,
                                         "pwg-raster-document-resolution-supported");
    const uint64_t n = static_cast<uint64_t>(value_count(media_attr));
    const uint64_t s = static_cast<uint64_t>(value_count(source_attr));
    const uint64_t r = static_cast<uint64_t>(value_count(res_attr));

    // The largest size the sections can take, as if no medium were skipped; the real length is
    // known only after the media loop.
    const uint64_t full = caps_header_at::size + caps_media_at::size * n +
                          caps_source_at::size * s + caps_resolution_at::size * r;
    if (full > 0xFFFFFFFF)
        return -1;
    // The zeroing matters: name slots are filled below without writing a terminator.
    auto *block = static_cast<uint8_t *>(std::calloc(full + MEDIA_KEYWORD_SIZE * n, 1));
    if (!block)
        return -1;

    auto check = [&](const char *option, const char *value) {
        return cupsCheckDestSupported(lookup_http(), dest, dinfo, option, value);
    };
    const bool color = check("print-color-mode", "color") > 0 || check("output-mode", "color") > 0;
    const bool duplex =
        check("sides", "two-sided-long-edge") > 0 || check("sides", "two-sided-short-edge") > 0;
    const bool collate = check("collate", "true") > 0 || check("Collate", "true") > 0;
    // These bits say what the destination supports. The defaults carry a separate set, which says
    // which default values are known.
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
    // Names are gathered behind the largest possible sections, out of the way of entries still to
    // be written, and moved up at the end.
    uint8_t *slot = block + full;
    uint16_t next_custom = FIRST_CUSTOM_PAPER;
    uint32_t m = 0;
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
            // A size without a standard number gets the next custom one in list order, so such a
            // number means something only together with the blob it came from.
            paper = next_custom++;
            kind = 2;
        }
        put_u16(cur + caps_media_at::paper, paper);
        put_u16(cur + caps_media_at::kind, kind);
        put_name(cur + caps_media_at::form_name, media_display_name(name), FORM_NAME_UNITS);
        size_t len = std::strlen(name);
        // At least one zero is left at the end of the slot as terminator.
        if (len > MEDIA_KEYWORD_SIZE - 1) {
            LOGW("too long media name: '%s'", name);
            len = MEDIA_KEYWORD_SIZE - 1;
        }
        std::memcpy(slot, name, len);
        // `cur`, `slot` and `m` advance together and only for a medium that was kept, which holds
        // entry j and name slot j in step.
        cur += caps_media_at::size;
        slot += MEDIA_KEYWORD_SIZE;
        ++m;
    }

    for (uint64_t i = 0; i < s; ++i) {
        const char *name = ippGetString(source_attr, static_cast<int>(i), nullptr);
        put_u16(cur + caps_source_at::id, static_cast<uint16_t>(i + 1));
        // A source without a name still gets an entry, since get_source_name_by_id_from_caps takes
        // the id minus 1 as position and a gap would shift all later ones.
        put_name(cur + caps_source_at::name, name ? name : "tray", SOURCE_NAME_UNITS);
        cur += caps_source_at::size;
    }

    for (uint64_t i = 0; i < r; ++i) {
        uint32_t x = 0, y = 0;
        read_resolution(res_attr, static_cast<int>(i), &x, &y);
        put_u32(cur + caps_resolution_at::x_dpi, x);
        put_u32(cur + caps_resolution_at::y_dpi, y);
        cur += caps_resolution_at::size;
    }

    // Squeeze the name slots of skipped media up behind the sections.
    uint8_t *omn_pos = block + full;
    assert(cur <= omn_pos && "cur == (uint8_t *)omn_pos");
    // With 5 media of which 1 was skipped, the sections end one media entry before `omn_pos`, and
    // the 4 name slots move back by that much. The ranges may overlap, hence memmove.
    if (cur < omn_pos)
        std::memmove(cur, omn_pos, MEDIA_KEYWORD_SIZE * m);
    const auto caps_len = static_cast<uint32_t>(cur - block);

    put_u32(block + caps_header_at::color_supported, color);
    put_u32(block + caps_header_at::collate_supported, collate);
    put_u32(block + caps_header_at::duplex_supported, duplex);
    put_u32(block + caps_header_at::fields, fields);
    // With no medium kept the minimum still holds its starting value, UINT32_MAX, so 0 is written
    // instead.
    put_u32(block + caps_header_at::min_width, m ? min_w : 0);
    put_u32(block + caps_header_at::min_length, m ? min_l : 0);
    put_u32(block + caps_header_at::max_width, max_w);
    put_u32(block + caps_header_at::max_length, max_l);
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

int get_source_name_by_id_from_caps(const uint8_t *caps, uint32_t id, char *dst, size_t dst_size)
{
    // Ids run from 1 to the source count. A refused call leaves `dst` as it was, unlike the media
    // look-ups, which empty it first.
    if (!caps || !dst || dst_size == 0 || id == 0 ||
        id > get_u32(caps + caps_header_at::source_count))
        return 0;
    const uint8_t *entry = caps + caps_header_at::size +
                           uint64_t{caps_media_at::size} * get_u32(caps + caps_header_at::media_count) +
                           uint64_t{caps_source_at::size} * (id - 1);
    // Copied out first because the entry's byte offset need not suit a uint16_t read.
    uint16_t name[SOURCE_NAME_UNITS];
    std::memcpy(name, entry + caps_source_at::name, sizeof name);
    utf16_to_utf8(name, SOURCE_NAME_UNITS, dst, dst_size);
    return dst[0] != '\0';
}

void default_resolution(const uint8_t *caps, uint32_t *x_out, uint32_t *y_out)
{
    namespace d = caps_defaults_at;
    uint32_t x = 300, y = 300;
    if (caps && (get_u32(caps + d::fields) & DM_PRINTQUALITY)) {
        x = get_u16(caps + d::print_quality);
        y = (get_u32(caps + d::fields) & DM_YRESOLUTION) ? get_u16(caps + d::y_resolution) : x;
    } else if (caps && get_u32(caps + caps_header_at::resolution_count) != 0) {
        // The resolution section follows the media and source sections, so both counts are needed
        // to reach its first entry.
        const uint8_t *first = caps + caps_header_at::size +
                               uint64_t{caps_media_at::size} * get_u32(caps + caps_header_at::media_count) +
                               uint64_t{caps_source_at::size} * get_u32(caps + caps_header_at::source_count);
        x = get_u32(first + caps_resolution_at::x_dpi);
        y = get_u32(first + caps_resolution_at::y_dpi);
    }
    *x_out = x;
    *y_out = y;
}
