// The text a page is made of: the lines that place and head a page, and
// the rows' filter for Flate.
#include "page-text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace page_text {

// The first lines of a page: its placement on the paper, then what paints
// it.
std::string page_placement(const ps_page_area &area)
{
    char text[96];
    // A landscape page is painted over the paper turned a quarter to the
    // left: its width runs up the paper, its top along the left edge.
    if (area.landscape)
        std::snprintf(text, sizeof text, "gsave\n%d 0 translate\n90 rotate\n%d %d scale\n", area.width,
                      area.length, area.width);
    else
        std::snprintf(text, sizeof text, "gsave\n0 0 translate\n%d %d scale\n", area.width,
                      area.length);
    return text;
}

std::string hex_page_head(int width, int height, const ps_page_area &area)
{
    char text[224];
    std::snprintf(text, sizeof text,
                  "%d %d 8\n[%d 0 0 -%d 0 %d]\n"
                  "{currentfile 3 string readhexstring pop} bind\nfalse 3 colorimage\n",
                  width, height, width, height, height);
    return page_placement(area) + text;
}

// A compact page: the image read through filters from the data that follow
// it, in a procedure that is scanned whole before it runs, so that what
// comes after the data is read only once the image has been painted.
std::string compact_page_head(int width, int height, int components, const char *decoder,
                              const ps_page_area &area)
{
    const bool grey = components == 1;
    char text[576];
    std::snprintf(text, sizeof text,
                  "{4 dict begin\n"
                  "/raw currentfile /ASCII85Decode filter def\n"
                  "/data raw %s filter def\n"
                  "/%s setcolorspace\n"
                  "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent 8 /Decode [%s]\n"
                  "/ImageMatrix [%d 0 0 -%d 0 %d] /DataSource data >> image\n"
                  "data closefile raw flushfile end} exec\n",
                  decoder, grey ? "DeviceGray" : "DeviceRGB", width, height,
                  grey ? "0 1" : "0 1 0 1 0 1", width, height, height);
    return page_placement(area) + text;
}

// Each strip an image of its own rows, placed where they are in the page's
// image, read through its filters from the data that follow its call; the
// procedure is scanned whole before it runs, as a compact page's is.
std::string strip_page_head(const strip_image &image, const ps_page_area &area)
{
    const char *decode = image.components == 3 ? "0 1 0 1 0 1" : image.white_is_zero ? "1 0" : "0 1";
    char text[320];
    std::snprintf(text, sizeof text,
                  "6 dict begin\n"
                  "/%s setcolorspace\n"
                  "/s {/r exch def /y exch def\n"
                  "/raw currentfile /ASCII85Decode filter def\n"
                  "/data raw ",
                  image.components == 3 ? "DeviceRGB" : "DeviceGray");
    std::string head = page_placement(area) + text + image.decoder + " filter def\n";
    std::snprintf(text, sizeof text,
                  "<< /ImageType 1 /Width %d /Height r /BitsPerComponent %d /Decode [%s]\n"
                  "/ImageMatrix [%d 0 0 -%d 0 %d y sub] /DataSource data >> image\n"
                  "data closefile raw flushfile} bind def\n",
                  image.width, image.bits, decode, image.width, image.height, image.height);
    return head + text;
}

std::string strip_call(int first_row, int rows)
{
    return std::to_string(first_row) + " " + std::to_string(rows) + " s\n";
}

// Decoded rows Flate-compressed as PostScript Level 3's FlateDecode takes
// them with a PNG predictor: each row led by its filter byte, here 1
// (Sub: each byte less the byte of the pixel to its left), which makes the
// smooth runs of a photograph small numbers that compress, and a page's
// flat areas runs of zeros, coded as runs.
void sub_filter_row(const uint8_t *rgb, uint8_t *out, size_t row_bytes)
{
    out[0] = 1;
    std::memcpy(out + 1, rgb, std::min<size_t>(3, row_bytes));
    for (size_t i = 3; i < row_bytes; ++i)
        out[1 + i] = static_cast<uint8_t>(rgb[i] - rgb[i - 3]);
}

// The filter the rows of a compact page go through, as the page's image
// dictionary names it.
std::string rows_decoder(int width, bool flate)
{
    return flate ? "<< /Predictor 11 /Colors 3 /BitsPerComponent 8 /Columns " + std::to_string(width) +
                       " >> /FlateDecode"
                 : std::string("/LZWDecode");
}

} // namespace page_text
