// The PostScript the service prints: the structure of a job's document and
// the text of each page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

/// Page text goes to CUPS in pieces of this size while the page is decoded,
/// so that the scheduler takes in a page's first rows while its later ones
/// are decoded.
constexpr size_t PS_CHUNK_BYTES = 64 * 1024;

/// Where a page's text goes as it is made.
class page_sink {
public:
    virtual ~page_sink() = default;
    /// Takes the next piece of the text; false stops the page.
    virtual bool write(const char *data, size_t length) = 0;
    /// Asked between bands of rows: true stops the page (its job was
    /// cancelled meanwhile).
    virtual bool stop_requested() { return false; }
};

/// How a page's image goes into the document. `hex`: the decoded RGB as
/// hexadecimal text. `compact` (the default): a JPEG that PostScript's
/// DCTDecode filter takes as it came, any other page as its decoded rows
/// compressed with LZW (Flate for Level 3), a band at a time on worker
/// threads, both in ASCII85; a queue whose driver speaks only PostScript
/// Level 1 gets hex.
enum class page_format { hex, compact };
void set_page_format(page_format format);
page_format page_format_in_use();

enum class page_result {
    ok,
    bad_image,    // not decodable, too large, or damaged (part may have been written)
    write_failed, // the sink refused a piece
    no_memory,
    stopped,      // the sink asked to stop between bands
};
/// Decodes a JPEG or TIFF page image and writes its page text to `sink` as
/// it is made, a band of rows at a time: the image painted over the page
/// area. With the hex format the text is exactly generate_ps_page's for the
/// decoded image. In the compact format a page that is not embedded as it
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
