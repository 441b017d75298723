// The PostScript the service prints: the structure of a job's document and
// the text of each page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The area a page is painted over: the paper in points, portrait. A
/// landscape page is turned a quarter turn to the left onto it (its top at
/// the paper's left edge), as CUPS turns landscape pages.
struct ps_page_area {
    int width = 595;
    int length = 842;
    bool landscape = false;
};
/// The page area of a paper given in hundredths of a millimetre.
ps_page_area page_area_of_paper(int width, int length, bool landscape);

/// The PostScript text of one page: the RGB image stretched over the page
/// area. 0 with a malloc'd buffer the caller frees; 1 with nothing to
/// release (also for an image of more than 2^31 - 1 bytes).
int generate_ps_page(char **out_buf, size_t *out_len, const uint8_t *rgb, int width, int height,
                     const ps_page_area &area);

/// A job's document: its header, a comment before each page (counted from
/// 1 in the order written), and its trailer with the number of pages.
std::string_view ps_document_header();
std::string ps_page_comment(uint32_t page);
std::string ps_document_trailer(uint32_t pages);
