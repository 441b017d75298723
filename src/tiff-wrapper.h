// Run-time binding of libtiff.
//
// The library is opened with dlopen; every call goes through the wrappers
// below, named "l" and the library function's name.
#pragma once

#include <tiffio.h>

struct logger;

/// Loads libtiff and binds its functions; 0 or -1.
int ltiff_open(logger *lgr);
void ltiff_close();

TIFF *lTIFFClientOpen(const char *name, const char *mode, thandle_t handle,
                      TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                      TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                      TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc);
void lTIFFClose(TIFF *tif);
int lTIFFReadRGBAImageOriented(TIFF *tif, uint32_t width, uint32_t height, uint32_t *raster,
                               int orientation, int stop_on_error);
void *l_TIFFmalloc(tmsize_t size);
void l_TIFFfree(void *p);
/// Decoding a band of rows at a time: an image of any layout libtiff reads,
/// delivered as 8-bit RGBA from `img->row_offset` on.
int lTIFFRGBAImageOK(TIFF *tif, char emsg[1024]);
int lTIFFRGBAImageBegin(TIFFRGBAImage *img, TIFF *tif, int stop_on_error, char emsg[1024]);
int lTIFFRGBAImageGet(TIFFRGBAImage *img, uint32_t *raster, uint32_t width, uint32_t height);
void lTIFFRGBAImageEnd(TIFFRGBAImage *img);
int lTIFFIsTiled(TIFF *tif);
/// Decoding one row after the other, strips of any size holding only
/// what the codec needs.
int lTIFFReadScanline(TIFF *tif, void *buf, uint32_t row, uint16_t sample);
uint64_t lTIFFScanlineSize64(TIFF *tif);
uint64_t lTIFFStripSize64(TIFF *tif);
uint32_t lTIFFNumberOfStrips(TIFF *tif);
/// The first error libtiff reported since the last call, then forgotten;
/// "" when it reported none.
const char *ltiff_take_error();
/// How many errors and warnings libtiff has reported in all, from any
/// thread: a decode that raised the count met data libtiff found fault with.
uint64_t ltiff_messages();
/// The same, of errors alone.
uint64_t ltiff_errors();
/// While one lives, what libtiff says on this thread is neither logged nor
/// counted nor kept as the first error: for a file opened again that was
/// opened, and heard, before.
class tiff_quiet {
public:
    tiff_quiet();
    ~tiff_quiet();
    tiff_quiet(const tiff_quiet &) = delete;
    tiff_quiet &operator=(const tiff_quiet &) = delete;
};
/// libtiff's message handlers (set to the logger's by ltiff_open).
TIFFErrorHandler lTIFFSetErrorHandler(TIFFErrorHandler handler);
TIFFErrorHandler lTIFFSetWarningHandler(TIFFErrorHandler handler);

namespace tiff_detail {
using get_field_fn = decltype(&::TIFFGetField);
get_field_fn get_field();
} // namespace tiff_detail

/// TIFFGetField with exactly the caller's arguments.
template <typename... Args>
int lTIFFGetField(TIFF *tif, uint32_t tag, Args... args)
{
    return tiff_detail::get_field()(tif, tag, args...);
}
