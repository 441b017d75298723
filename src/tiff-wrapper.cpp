// Run-time binding of libtiff.
#include "tiff-wrapper.h"

#include "binding.h"
#include "log.h"
#include "testing.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The unversioned name comes only with the development package, so the
// versioned names of the current and the previous ABI are tried after it.
constexpr const char *tiff_sonames[] = {"libtiff.so", "libtiff.so.6", "libtiff.so.5"};

runtime_library tiff_lib;
// Set by ltiff_open before the handlers are installed, because tiff_message logs through it.
logger *tiff_logger = nullptr;

// One slot per bound function, typed from the library's own prototype.
struct tiff_slots {
    decltype(&::TIFFClientOpen) client_open = nullptr;
    decltype(&::TIFFClose) close = nullptr;
    decltype(&::TIFFGetField) get_field = nullptr;
    decltype(&::TIFFReadRGBAImageOriented) read_rgba = nullptr;
    decltype(&::_TIFFmalloc) malloc = nullptr;
    decltype(&::_TIFFfree) free = nullptr;
    decltype(&::TIFFRGBAImageOK) rgba_ok = nullptr;
    decltype(&::TIFFRGBAImageBegin) rgba_begin = nullptr;
    decltype(&::TIFFRGBAImageGet) rgba_get = nullptr;
    decltype(&::TIFFRGBAImageEnd) rgba_end = nullptr;
    decltype(&::TIFFIsTiled) is_tiled = nullptr;
    decltype(&::TIFFReadScanline) read_scanline = nullptr;
    decltype(&::TIFFScanlineSize64) scanline_size = nullptr;
    decltype(&::TIFFStripSize64) strip_size = nullptr;
    decltype(&::TIFFNumberOfStrips) number_of_strips = nullptr;
    decltype(&::TIFFSetErrorHandler) set_error_handler = nullptr;
    decltype(&::TIFFSetWarningHandler) set_warning_handler = nullptr;
} slots;

// libtiff's messages go to the log, escaped: they tell of damaged input,
// which is the client's, not the service's fault.
void tiff_message(int level, const char *module, const char *format, va_list args)
{
    // A message longer than 1023 bytes is cut here, before escaping, so the logged text can still
    // be longer than this buffer.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    LOG_WITH(tiff_logger, level, "libtiff: %s: %s", log_escaped(module ? module : "").c_str(),
             log_escaped(text).c_str());
}

// The first error since it was last taken, as its sender is told, and the
// count of all messages; a page's strips are checked on several threads.
std::mutex error_mutex;
char first_error[256];
std::atomic<uint64_t> messages{0}, errors{0};

thread_local bool quiet = false;

void tiff_error(const char *module, const char *format, va_list args)
{
    if (quiet)
        return;
    messages.fetch_add(1, std::memory_order_relaxed);
    errors.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(error_mutex);
        if (!first_error[0]) {
            va_list copy;
            va_copy(copy, args);
            std::vsnprintf(first_error, sizeof first_error, format, copy);
            va_end(copy);
        }
    }
    tiff_message(LEVEL_WARNING, module, format, args);
}

void tiff_warning(const char *module, const char *format, va_list args)
{
    if (quiet)
        return;
    messages.fetch_add(1, std::memory_order_relaxed);
    tiff_message(LEVEL_DEBUG, module, format, args);
}

} // namespace

int ltiff_open(logger *lgr)
{
    tiff_logger = lgr;
    if (!tiff_lib.load(lgr, {__func__, "libtiff", tiff_sonames, LEVEL_INFO, LEVEL_ERROR}))
        return -1;
    const binding functions[] = {
        bind_to(slots.client_open, "TIFFClientOpen"),
        bind_to(slots.close, "TIFFClose"),
        bind_to(slots.get_field, "TIFFGetField"),
        bind_to(slots.read_rgba, "TIFFReadRGBAImageOriented"),
        bind_to(slots.malloc, "_TIFFmalloc"),
        bind_to(slots.free, "_TIFFfree"),
        bind_to(slots.rgba_ok, "TIFFRGBAImageOK"),
        bind_to(slots.rgba_begin, "TIFFRGBAImageBegin"),
        bind_to(slots.rgba_get, "TIFFRGBAImageGet"),
        bind_to(slots.rgba_end, "TIFFRGBAImageEnd"),
        bind_to(slots.is_tiled, "TIFFIsTiled"),
        bind_to(slots.read_scanline, "TIFFReadScanline"),
        bind_to(slots.scanline_size, "TIFFScanlineSize64"),
        bind_to(slots.strip_size, "TIFFStripSize64"),
        bind_to(slots.number_of_strips, "TIFFNumberOfStrips"),
        bind_to(slots.set_error_handler, "TIFFSetErrorHandler"),
        bind_to(slots.set_warning_handler, "TIFFSetWarningHandler"),
    };
    if (!tiff_lib.bind(functions))
        return -1;
    lTIFFSetErrorHandler(tiff_error);
    lTIFFSetWarningHandler(tiff_warning);
    return 0;
}

void ltiff_close()
{
    tiff_lib.close();
}

void *get_func(const char *name)
{
    return tiff_lib.address_of(name);
}

TIFF *lTIFFClientOpen(const char *name, const char *mode, thandle_t handle,
                      TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                      TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                      TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc)
{
    return slots.client_open(name, mode, handle, readproc, writeproc, seekproc, closeproc, sizeproc, mapproc,
                                                 unmapproc);
}

void lTIFFClose(TIFF *tif)
{
    slots.close(tif);
}

int lTIFFReadRGBAImageOriented(TIFF *tif, uint32_t width, uint32_t height, uint32_t *raster,
                               int orientation, int stop_on_error)
{
    return slots.read_rgba(tif, width, height, raster, orientation,
                                               stop_on_error);
}

// Memory from here goes back through l_TIFFfree, so that the library's own allocator releases what
// it handed out.
void *l_TIFFmalloc(tmsize_t size)
{
    return slots.malloc(size);
}

void l_TIFFfree(void *p)
{
    slots.free(p);
}

// The array bound on emsg is not enforced by the language: the caller must really supply 1024
// bytes, into which libtiff writes its reason when the answer is 0.
int lTIFFRGBAImageOK(TIFF *tif, char emsg[1024])
{
    return slots.rgba_ok(tif, emsg);
}

// After a successful begin, lTIFFRGBAImageGet may be called repeatedly for successive bands, and
// lTIFFRGBAImageEnd must follow to release what was set up in img.
int lTIFFRGBAImageBegin(TIFFRGBAImage *img, TIFF *tif, int stop_on_error, char emsg[1024])
{
    return slots.rgba_begin(img, tif, stop_on_error, emsg);
}

// The raster must have room for width times height pixels of four bytes each: a band of 1000 by 16
// takes 64000 bytes.
int lTIFFRGBAImageGet(TIFFRGBAImage *img, uint32_t *raster, uint32_t width, uint32_t height)
{
    return slots.rgba_get(img, raster, width, height);
}

void lTIFFRGBAImageEnd(TIFFRGBAImage *img)
{
    slots.rgba_end(img);
}

int lTIFFIsTiled(TIFF *tif)
{
    return slots.is_tiled(tif);
}

// Hands out the pointer itself because a variadic function can't pass its arguments on to another
// one. The header's template calls through it with the caller's arguments instead.
tiff_detail::get_field_fn tiff_detail::get_field()
{
    return slots.get_field;
}

// The sample number matters only where the colour planes are stored separately; interleaved data
// ignores it.
int lTIFFReadScanline(TIFF *tif, void *buf, uint32_t row, uint16_t sample)
{
    return slots.read_scanline(tif, buf, row, sample);
}

uint64_t lTIFFScanlineSize64(TIFF *tif)
{
    return slots.scanline_size(tif);
}

uint64_t lTIFFStripSize64(TIFF *tif)
{
    return slots.strip_size(tif);
}

const char *ltiff_take_error()
{
    static char taken[sizeof first_error];
    std::lock_guard<std::mutex> hold(error_mutex);
    std::memcpy(taken, first_error, sizeof taken);
    first_error[0] = '\0';
    return taken;
}

uint64_t ltiff_messages()
{
    return messages.load(std::memory_order_relaxed);
}

tiff_quiet::tiff_quiet()
{
    quiet = true;
}

tiff_quiet::~tiff_quiet()
{
    quiet = false;
}

uint64_t ltiff_errors()
{
    return errors.load(std::memory_order_relaxed);
}

uint32_t lTIFFNumberOfStrips(TIFF *tif)
{
    return slots.number_of_strips(tif);
}

// Returns the handler that was in place, so a caller can put it back. While another handler
// replaces tiff_error, ltiff_take_error learns of no new errors.
TIFFErrorHandler lTIFFSetErrorHandler(TIFFErrorHandler handler)
{
    return slots.set_error_handler(handler);
}

TIFFErrorHandler lTIFFSetWarningHandler(TIFFErrorHandler handler)
{
    return slots.set_warning_handler(handler);
}
