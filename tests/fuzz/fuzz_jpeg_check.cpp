// Fuzz target: the threaded check of a JPEG's scan against libjpeg. The
// check vouches for a stream alone; a stream it calls whole that libjpeg
// finds damaged is a finding, for such a page would be embedded as it came
// and fail at the printer.
#include "image.h"
#include "jpeg-scan.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "main.h"
#include "tiff-wrapper.h"

#include <cstdint>
#include <cstdlib>
#include <span>

event_base *ev_base = nullptr;
int client_process = 1;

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
    int w = 0, h = 0;
    uint8_t *rgb = image_to_rgb(image.data(), image.size(), &w, &h);
    const image_fault fault = last_image_fault();
    std::free(rgb);
    if (!rgb && fault.kind == image_fault_kind::damaged)
        __builtin_trap();
    return 0;
}
