// Run-time binding of libtiff.
#include "tiff-wrapper.h"

#include "log.h"

#include <dlfcn.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct dl_closer {
    void operator()(void *handle) const { dlclose(handle); }
};
using dl_handle = std::unique_ptr<void, dl_closer>;

// The unversioned name comes only with the development package, so the
// versioned names of the current and the previous ABI are tried after it.
constexpr const char *tiff_sonames[] = {"libtiff.so", "libtiff.so.6", "libtiff.so.5"};

constexpr const char *tiff_funcs[] = {
    "TIFFClientOpen",     "TIFFClose",         "TIFFGetField",     "TIFFReadRGBAImageOriented",
    "_TIFFmalloc",        "_TIFFfree",         "TIFFRGBAImageOK",  "TIFFRGBAImageBegin",
    "TIFFRGBAImageGet",   "TIFFRGBAImageEnd",  "TIFFIsTiled",      "TIFFReadScanline",
    "TIFFScanlineSize64", "TIFFStripSize64",   "TIFFSetErrorHandler", "TIFFSetWarningHandler"};

dl_handle tiff_lib;
logger *tiff_logger = nullptr;
void *bound[std::size(tiff_funcs)] = {};

// Per-wrapper slots, each filled on the wrapper's first call.
struct wrapper_slots {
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
    decltype(&::TIFFSetErrorHandler) set_error_handler = nullptr;
    decltype(&::TIFFSetWarningHandler) set_warning_handler = nullptr;
} lazy;

// libtiff's messages go to the log, escaped: they tell of damaged input,
// which is the client's, not the service's fault.
void tiff_message(int level, const char *module, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    LOG_WITH(tiff_logger, level, "libtiff: %s: %s", log_escaped(module ? module : "").c_str(),
             log_escaped(text).c_str());
}

void tiff_error(const char *module, const char *format, va_list args)
{
    tiff_message(LEVEL_WARNING, module, format, args);
}

void tiff_warning(const char *module, const char *format, va_list args)
{
    tiff_message(LEVEL_DEBUG, module, format, args);
}

// Fills `slot` from the wrapper's own name without its leading "l".
template <typename Fn>
Fn lazy_slot(Fn &slot, const char *wrapper_name)
{
    if (!slot)
        slot = reinterpret_cast<Fn>(get_func(wrapper_name + 1));
    return slot;
}

} // namespace

int ltiff_open(logger *lgr)
{
    tiff_logger = lgr;
    const char *found = nullptr;
    for (const char *name : tiff_sonames) {
        tiff_lib.reset(dlopen(name, RTLD_LAZY));
        if (tiff_lib) {
            found = name;
            break;
        }
    }
    if (!tiff_lib) {
        LOG_WITH(tiff_logger, LEVEL_ERROR, "libtiff is not found");
        return -1;
    }
    for (size_t i = 0; i < std::size(tiff_funcs); ++i) {
        bound[i] = dlsym(tiff_lib.get(), tiff_funcs[i]);
        if (!bound[i]) {
            LOG_WITH(tiff_logger, LEVEL_ERROR, "load failed: %s", tiff_funcs[i]);
            return -1;
        }
    }
    LOG_WITH(tiff_logger, LEVEL_INFO, "%s is found", found);
    lTIFFSetErrorHandler(tiff_error);
    lTIFFSetWarningHandler(tiff_warning);
    return 0;
}

void ltiff_close()
{
    tiff_lib.reset();
}

void *get_func(const char *name)
{
    for (size_t i = 0; i < std::size(tiff_funcs); ++i)
        if (std::strcmp(tiff_funcs[i], name) == 0)
            return bound[i];
    assert(!"unknown libtiff function");
    std::abort();
}

TIFF *lTIFFClientOpen(const char *name, const char *mode, thandle_t handle,
                      TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                      TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                      TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc)
{
    return lazy_slot(lazy.client_open, __func__)(name, mode, handle, readproc, writeproc,
                                                 seekproc, closeproc, sizeproc, mapproc,
                                                 unmapproc);
}

void lTIFFClose(TIFF *tif)
{
    lazy_slot(lazy.close, __func__)(tif);
}

int lTIFFReadRGBAImageOriented(TIFF *tif, uint32_t width, uint32_t height, uint32_t *raster,
                               int orientation, int stop_on_error)
{
    return lazy_slot(lazy.read_rgba, __func__)(tif, width, height, raster, orientation,
                                               stop_on_error);
}

void *l_TIFFmalloc(tmsize_t size)
{
    return lazy_slot(lazy.malloc, __func__)(size);
}

void l_TIFFfree(void *p)
{
    lazy_slot(lazy.free, __func__)(p);
}

int lTIFFRGBAImageOK(TIFF *tif, char emsg[1024])
{
    return lazy_slot(lazy.rgba_ok, __func__)(tif, emsg);
}

int lTIFFRGBAImageBegin(TIFFRGBAImage *img, TIFF *tif, int stop_on_error, char emsg[1024])
{
    return lazy_slot(lazy.rgba_begin, __func__)(img, tif, stop_on_error, emsg);
}

int lTIFFRGBAImageGet(TIFFRGBAImage *img, uint32_t *raster, uint32_t width, uint32_t height)
{
    return lazy_slot(lazy.rgba_get, __func__)(img, raster, width, height);
}

void lTIFFRGBAImageEnd(TIFFRGBAImage *img)
{
    lazy_slot(lazy.rgba_end, __func__)(img);
}

int lTIFFIsTiled(TIFF *tif)
{
    return lazy_slot(lazy.is_tiled, __func__)(tif);
}

tiff_detail::get_field_fn tiff_detail::get_field()
{
    return lazy_slot(lazy.get_field, "lTIFFGetField");
}

int lTIFFReadScanline(TIFF *tif, void *buf, uint32_t row, uint16_t sample)
{
    return lazy_slot(lazy.read_scanline, __func__)(tif, buf, row, sample);
}

uint64_t lTIFFScanlineSize64(TIFF *tif)
{
    return lazy_slot(lazy.scanline_size, __func__)(tif);
}

uint64_t lTIFFStripSize64(TIFF *tif)
{
    return lazy_slot(lazy.strip_size, __func__)(tif);
}

TIFFErrorHandler lTIFFSetErrorHandler(TIFFErrorHandler handler)
{
    return lazy_slot(lazy.set_error_handler, __func__)(handler);
}

TIFFErrorHandler lTIFFSetWarningHandler(TIFFErrorHandler handler)
{
    return lazy_slot(lazy.set_warning_handler, __func__)(handler);
}
