// What a page's text is written for and into: the area it is painted
// over, the sink its text goes to in pieces, and how writing it came out.
#pragma once

#include <cstddef>

/// The area a page is painted over: the paper in points, portrait. A
/// landscape page is turned a quarter turn to the left onto it (its top at
/// the paper's left edge), as CUPS turns landscape pages.
struct ps_page_area {
    int width = 595;
    int length = 842;
    bool landscape = false;
};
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

enum class page_result {
    ok,
    bad_image,    // not decodable, too large, or damaged (part may have been written)
    write_failed, // the sink refused a piece
    no_memory,
    stopped,      // the sink asked to stop between bands
};
