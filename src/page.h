// The PostScript the service prints: the structure of a job's document and
// the text of each page.
#pragma once

#include "page-types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

/// The page area of a paper given in hundredths of a millimetre.
ps_page_area page_area_of_paper(int width, int length, bool landscape);

/// The PostScript text of one page: the RGB image stretched over the page
/// area. 0 with a malloc'd buffer the caller frees; 1 with nothing to
/// release (also for an image of more than 2^31 - 1 bytes).
int generate_ps_page(char **out_buf, size_t *out_len, const uint8_t *rgb, int width, int height,
                     const ps_page_area &area);

/// How a page's image goes into the document. `hex`: the decoded RGB as
/// hexadecimal text. `compact` (the default): a JPEG that PostScript's
/// DCTDecode filter takes as it came, a TIFF whose strips one of its
/// filters reads as they came (LZW, PackBits, CCITT fax; Deflate and
/// predictors on Level 3), any other page as its decoded rows compressed
/// with LZW (Flate for Level 3), a band at a time on worker threads, all in
/// ASCII85; a queue whose driver speaks only PostScript Level 1 gets hex.
enum class page_format { hex, compact };
void set_page_format(page_format format);
page_format page_format_in_use();

/// Decodes a JPEG or TIFF page image and writes its page text to `sink` as
/// it is made, a band of rows at a time: the image painted over the page
/// area. With the hex format the text is exactly generate_ps_page's for the
/// decoded image. In the compact format a page that does not go as it
/// came goes in Flate-compressed, with the PNG Sub predictor, where the
/// printer takes PostScript Level 3 (`language_level`), LZW-compressed
/// otherwise.
page_result write_ps_page(std::span<const uint8_t> image, const ps_page_area &area,
                          page_format format, page_sink &sink, int language_level = 2);

/// A job's document: its header, a comment before each page (counted from
/// 1 in the order written), and its trailer with the number of pages.
std::string_view ps_document_header();
std::string ps_page_comment(uint32_t page);
std::string ps_document_trailer(uint32_t pages);
