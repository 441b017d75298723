// Fuzz target: page decoding of arbitrary bytes through the real libjpeg and
// libtiff.
#include "image.h"
#include "jpeg-scan.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "loop.h"
#include "page.h"
#include "tiff-wrapper.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

event_base *ev_base = nullptr;
process_role role = process_role::client;

// libtiff reports damaged files on standard error; the fuzzer's output
// stays readable without it.
static void silence_libtiff()
{
    using set_handler = TIFFErrorHandler (*)(TIFFErrorHandler);
    for (const char *name : {"libtiff.so", "libtiff.so.6", "libtiff.so.5"})
        if (void *lib = dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) {
            for (const char *fn : {"TIFFSetWarningHandler", "TIFFSetErrorHandler"})
                if (auto set = reinterpret_cast<set_handler>(dlsym(lib, fn)))
                    set(nullptr);
            dlclose(lib);
            return;
        }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        std::abort();
    silence_libtiff();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int w = 0, h = 0;
    uint8_t *rgb = image_to_rgb(data, size, &w, &h);
    if (rgb) {
        // Every byte of the claimed size must be there.
        volatile uint8_t last = rgb[static_cast<size_t>(w) * h * 3 - 1];
        (void)last;
    }
    std::free(rgb);

    // The page writer streams from its own band decoding, and in the
    // compact format validates and embeds JPEGs as they are.
    struct counting_sink : page_sink {
        size_t bytes = 0;
        bool write(const char *, size_t length) override
        {
            bytes += length;
            return true;
        }
    } sink;
    const std::span<const uint8_t> image(data, size);
    const page_result hex = write_ps_page(image, ps_page_area{}, page_format::hex, sink);
    const page_result compact = write_ps_page(image, ps_page_area{}, page_format::compact, sink);
    // A JPEG embedded as it came is never one that a full decode finds
    // damaged.
    if (jpeg_embeddable(image).components != 0 && compact == page_result::ok && hex == page_result::bad_image)
        __builtin_trap();
    // Rows Flate-compressed in bands, for a Level 3 printer.
    write_ps_page(image, ps_page_area{}, page_format::compact, sink, 3);
    // The scan's check in pieces of its own.
    check_jpeg_scan(image, 4);
    return 0;
}
