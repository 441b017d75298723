// Run-time binding of libjpeg (ABI generations 6.2, 7, 8 and 9).
//
// The library is opened with dlopen; every call goes through the wrappers
// below, named "l" and the library function's name. The decompression
// record differs in size between generations, so it is allocated and read
// only through the per-version accessors here.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

struct logger;

/// Loads the newest libjpeg present and binds its functions; 0 or -1.
int ljpeg_open(logger *lgr);
void ljpeg_close();
/// The bound ABI version: 62, 70, 80 or 90; 0 when none is bound.
int ljpeg_version();
/// True when jpeg_mem_src is bound (always from generation 8 on; where the
/// library offers it for 6.2 and 7).
bool ljpeg_has_mem_src();

void ljpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize);
void ljpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize);
void ljpeg_destroy_compress(j_compress_ptr cinfo);
void ljpeg_destroy_decompress(j_decompress_ptr cinfo);
void ljpeg_set_defaults(j_compress_ptr cinfo);
void ljpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline);
void ljpeg_set_colorspace(j_compress_ptr cinfo, J_COLOR_SPACE colorspace);
void ljpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables);
void ljpeg_finish_compress(j_compress_ptr cinfo);
void ljpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET *dataptr,
                        unsigned int datalen);
JDIMENSION ljpeg_write_raw_data(j_compress_ptr cinfo, JSAMPIMAGE data, JDIMENSION num_lines);
JDIMENSION ljpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines);
int ljpeg_read_header(j_decompress_ptr cinfo, boolean require_image);
boolean ljpeg_start_decompress(j_decompress_ptr cinfo);
JDIMENSION ljpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines);
JDIMENSION ljpeg_read_raw_data(j_decompress_ptr cinfo, JSAMPIMAGE data, JDIMENSION max_lines);
boolean ljpeg_finish_decompress(j_decompress_ptr cinfo);
boolean ljpeg_resync_to_restart(j_decompress_ptr cinfo, int desired);
jpeg_error_mgr *ljpeg_std_error(jpeg_error_mgr *err);
/// Only when ljpeg_has_mem_src().
void ljpeg_mem_src(j_decompress_ptr cinfo, const unsigned char *inbuffer, unsigned long insize);

// Per-version record handling; null or 0 for a version outside the table.
j_decompress_ptr ljpeg_new_decompress();
jpeg_error_mgr *ljpeg_new_error_mgr();
void ljpeg_free(void *record);
/// The record size of the bound generation, 0 when none.
size_t ljpeg_decompress_size();
void ljpeg_create_decompress(j_decompress_ptr record);
jpeg_error_mgr **ljpeg_err(j_decompress_ptr record);
/// The record's client_data and src fields.
void **ljpeg_client_data(j_decompress_ptr record);
jpeg_source_mgr **ljpeg_src(j_decompress_ptr record);
/// The record's progress monitor field, and the scan being read.
jpeg_progress_mgr **ljpeg_progress(j_decompress_ptr record);
int ljpeg_input_scan_number(j_decompress_ptr record);
/// Image size from the header, known once the header has been read.
unsigned ljpeg_image_width(j_decompress_ptr record);
unsigned ljpeg_image_height(j_decompress_ptr record);
unsigned ljpeg_output_width(j_decompress_ptr record);
unsigned ljpeg_output_height(j_decompress_ptr record);
int ljpeg_output_components(j_decompress_ptr record);
unsigned ljpeg_output_scanline(j_decompress_ptr record);
/// After the header is read: decode an eighth of the size each way, with
/// the fast inverse DCT and plain upsampling. Every entropy-coded block is
/// still read, so a damaged stream is found as in a full decode, at a
/// fraction of its cost.
void ljpeg_check_only(j_decompress_ptr record);
