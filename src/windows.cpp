// Windows printing terms: a job's settings as CUPS options, and the
// surface a printer gives a page.
#include "windows.h"

#include "cups-media.h"
#include "papers.h"

#include "log.h"
#include "wire.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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

void job_paper_size(cups_dest_t *dest, cups_dinfo_t *dinfo, int num_options,
                    cups_option_t *options, int *width_out, int *length_out)
{
    const char *media = cupsGetOption("media", num_options, options);
    if (media && job_media_size(dest, dinfo, media, width_out, length_out))
        return;
    ipp_attribute_t *a = cupsFindDestDefault(lookup_http(), dest, dinfo, "media");
    const char *fallback = a && ippGetCount(a) > 0 ? ippGetString(a, 0, nullptr) : nullptr;
    if (fallback && job_media_size(dest, dinfo, fallback, width_out, length_out))
        return;
    *width_out = 21000;
    *length_out = 29700;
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

void add_option_checked(cups_dest_t *dest, cups_dinfo_t *dinfo, const char *name,
                        const char *value, int force, int *num_options, cups_option_t **options,
                        std::string *dropped)
{
    if (!name || !value || !*value)
        return;
    if (!force && cupsCheckDestSupported(lookup_http(), dest, dinfo, name, value) <= 0) {
        note_dropped(dropped, name, value);
        return;
    }
    *num_options = cupsAddOption(name, value, *num_options, options);
}

} // namespace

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

// The orientation value counts only when its field bit is set; without the bit the job is treated
// as portrait.
bool job_is_landscape(const uint8_t *settings)
{
    return (get_u32(settings + job_settings_at::fields) & JS_ORIENTATION) &&
           get_u16(settings + job_settings_at::orientation) == 2;
}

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
    if ((fields & JS_SCALE) && scale >= 1 && scale <= 100) {
        char text[16];
        std::snprintf(text, sizeof text, "%hu", scale);
        add_option_checked(dest, dinfo, "scaling", text, 1, &n, &options, dropped);
    }

    const uint16_t color = get_u16(settings + at::color);
    const char *mode = color == 1 ? "color" : color == 2 ? "grayscale" : color == 3 ? "monochrome" : nullptr;
    if (mode) {
        if (cupsCheckDestSupported(lookup_http(), dest, dinfo, "print-color-mode", mode) > 0)
            n = cupsAddOption("print-color-mode", mode, n, &options);
        else if (std::strcmp(mode, "grayscale") == 0 &&
                 cupsCheckDestSupported(lookup_http(), dest, dinfo, "print-color-mode", "monochrome") > 0)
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
    if ((fields & JS_PAPER_SIZE) && caps &&
        get_media_name_by_id_from_caps(caps, get_u16(settings + at::paper_size), buf, sizeof buf)) {
        add_option_checked(dest, dinfo, "media", buf, 0, &n, &options, dropped);
    } else if ((fields & JS_PAPER_SIZE) && !((fields & JS_PAPER_LENGTH) && (fields & JS_PAPER_WIDTH))) {
        std::snprintf(buf, sizeof buf, "%u", get_u16(settings + at::paper_size));
        note_dropped(dropped, "paper", buf);
    } else if ((fields & JS_PAPER_LENGTH) && (fields & JS_PAPER_WIDTH)) {
        uint32_t w = get_u32(settings + at::paper_width) / 10;
        uint32_t l = get_u32(settings + at::paper_length) / 10;
        if (w > 0 && l > 0 && w <= INT32_MAX && l <= INT32_MAX) {
            format_custom_media(static_cast<int>(w), static_cast<int>(l), buf, sizeof buf);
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
