// Fuzz target: the threaded check of a JPEG's scan against libjpeg. A
// page is embedded as it came, undecoded, where the check calls its scan
// whole and libjpeg read its header without a warning (as the page's
// writer decides); such a stream that libjpeg finds damaged is a finding,
// for it would fail at the printer.
#include "image.h"
#include "jpeg-scan.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "loop.h"
#include "tiff-wrapper.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

event_base *ev_base = nullptr;
process_role role = process_role::client;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the pieces (1 to 8), the rest is the stream.
    const unsigned pieces = data[0] % 8 + 1;
    const std::span<const uint8_t> image(data + 1, size - 1);
    if (check_jpeg_scan(image, pieces) != scan_verdict::whole)
        return 0;
    const std::unique_ptr<image_reader> header = open_jpeg_check(image);
    if (!header || !header->clean_so_far())
        return 0;
    int w = 0, h = 0;
    uint8_t *rgb = image_to_rgb(image.data(), image.size(), &w, &h);
    const image_fault fault = last_image_fault();
    std::free(rgb);
    if (!rgb && fault.kind == image_fault_kind::damaged)
        __builtin_trap();
    return 0;
}
