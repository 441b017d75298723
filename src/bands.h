// A page's decoded rows compressed a band at a time by a pool of worker
// threads while the next bands are decoded, written in order as one
// stream.
#pragma once

#include "image.h"
#include "page-text.h"

/// The rows of `reader` as a compact page, LZW (or `flate`) compressed; on
/// one thread where workers are not to be had or the page is small.
page_result write_banded_page(image_reader &reader, const ps_page_area &area, page_text::text_out &out,
                              bool flate);
