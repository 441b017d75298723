// Run-time binding of libjpeg (ABI generations 6.2, 7, 8 and 9).
#include "jpeg-wrapper.h"

#include "binding.h"
#include "log.h"
#include "testing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Pairs with jpeg_versions by position: the index of the name that loaded picks the ABI number, so
// both arrays must keep the same order and length.
constexpr const char *jpeg_sonames[] = {"libjpeg.so.9", "libjpeg.so.8", "libjpeg.so.7",
                                        "libjpeg.so.62"};
constexpr int32_t jpeg_versions[] = {90, 80, 70, 62};

// Layout of the decompression record per generation on LP64 systems. The
// generations differ in size only; the fields read here lie at the same
// offsets in all four.
struct decompress_layout {
    // The number the layout is looked up by, and the one handed to jpeg_CreateDecompress, which
    // refuses any number but its own.
    int version;
    // Bytes in the whole record. libjpeg compares it with its own size at creation, and
    // ljpeg_new_decompress allocates this much.
    size_t size;
    // Byte offsets from the start of the record.
    size_t err, client_data, src, image_width, image_height, output_width, output_height,
        output_components, output_scanline, progress, input_scan_number;
};
// The rows are filled by position, in member order and not by rising offset: the 16 near the end
// is progress, the 172 after it input_scan_number.
constexpr decompress_layout layouts[] = {
    {62, 632, 0, 24, 40, 48, 52, 136, 140, 148, 168, 16, 172},
    {70, 640, 0, 24, 40, 48, 52, 136, 140, 148, 168, 16, 172},
    {80, 656, 0, 24, 40, 48, 52, 136, 140, 148, 168, 16, 172},
    {90, 664, 0, 24, 40, 48, 52, 136, 140, 148, 168, 16, 172},
};
// Fields before output_width lie at the same offsets in every generation,
// as that one does: the decompression parameters set here among them.
namespace params_at {
// Byte offsets again, written by ljpeg_check_only.
constexpr size_t scale_num = 68, scale_denom = 72, dct_method = 96, do_fancy_upsampling = 100;
}
// The last condition ties these four to the rule above: only a field before output_width may share
// one offset across generations.
static_assert(offsetof(jpeg_decompress_struct, scale_num) == params_at::scale_num &&
              offsetof(jpeg_decompress_struct, scale_denom) == params_at::scale_denom &&
              offsetof(jpeg_decompress_struct, dct_method) == params_at::dct_method &&
              offsetof(jpeg_decompress_struct, do_fancy_upsampling) == params_at::do_fancy_upsampling &&
              params_at::do_fancy_upsampling < offsetof(jpeg_decompress_struct, output_width));
// The header this is built with agrees with the table.
static_assert(offsetof(jpeg_decompress_struct, err) == 0 &&
              offsetof(jpeg_decompress_struct, client_data) == 24 &&
              offsetof(jpeg_decompress_struct, src) == 40 &&
              offsetof(jpeg_decompress_struct, image_width) == 48 &&
              offsetof(jpeg_decompress_struct, image_height) == 52 &&
              offsetof(jpeg_decompress_struct, output_width) == 136 &&
              offsetof(jpeg_decompress_struct, output_height) == 140 &&
              offsetof(jpeg_decompress_struct, output_components) == 148 &&
              offsetof(jpeg_decompress_struct, output_scanline) == 168 &&
              offsetof(jpeg_decompress_struct, progress) == 16 &&
              offsetof(jpeg_decompress_struct, input_scan_number) == 172);

runtime_library jpeg_lib;
// 62, 70, 80 or 90 once a library is bound. 0 before that and after a failed open; no layout has
// version 0, so the field accessors then answer zero or null.
int jpeg_abi = 0;

// One slot per bound function, typed from the library's own prototype.
struct jpeg_slots {
    // decltype never evaluates its operand, so naming the functions here gives no link-time
    // dependency on libjpeg.
    decltype(&::jpeg_CreateCompress) CreateCompress = nullptr;
    decltype(&::jpeg_CreateDecompress) CreateDecompress = nullptr;
    decltype(&::jpeg_destroy_compress) destroy_compress = nullptr;
    decltype(&::jpeg_destroy_decompress) destroy_decompress = nullptr;
    decltype(&::jpeg_set_defaults) set_defaults = nullptr;
    decltype(&::jpeg_set_quality) set_quality = nullptr;
    decltype(&::jpeg_set_colorspace) set_colorspace = nullptr;
    decltype(&::jpeg_start_compress) start_compress = nullptr;
    decltype(&::jpeg_finish_compress) finish_compress = nullptr;
    decltype(&::jpeg_write_marker) write_marker = nullptr;
    decltype(&::jpeg_write_raw_data) write_raw_data = nullptr;
    decltype(&::jpeg_write_scanlines) write_scanlines = nullptr;
    decltype(&::jpeg_read_header) read_header = nullptr;
    decltype(&::jpeg_start_decompress) start_decompress = nullptr;
    decltype(&::jpeg_read_scanlines) read_scanlines = nullptr;
    decltype(&::jpeg_read_raw_data) read_raw_data = nullptr;
    decltype(&::jpeg_finish_decompress) finish_decompress = nullptr;
    decltype(&::jpeg_resync_to_restart) resync_to_restart = nullptr;
    decltype(&::jpeg_std_error) std_error = nullptr;
    // The one slot that may be missing while the library still counts as open, below generation 8.
    decltype(&::jpeg_mem_src) mem_src = nullptr;
} slots;

// Null while jpeg_abi is 0, which everything below that needs an offset or a size checks for.
const decompress_layout *current_layout()
{
    for (const auto &l : layouts)
        if (l.version == jpeg_abi)
            return &l;
    return nullptr;
}

// Copies sizeof(T) bytes from the field's offset, so T must be as wide as the field in libjpeg:
// image_width as uint32_t is bytes 48 to 51. A 0 may mean no library or a null record as well as a
// field holding 0.
template <typename T>
T read_field(j_decompress_ptr record, size_t decompress_layout::*field)
{
    const decompress_layout *l = current_layout();
    if (!l || !record)
        return 0;
    T v;
    std::memcpy(&v, reinterpret_cast<const unsigned char *>(record) + l->*field, sizeof v);
    return v;
}

// Points into the record itself, so callers can set the field as well as read it. The pointer is
// good only as long as the record's memory.
template <typename T>
T *field_address(j_decompress_ptr record, size_t decompress_layout::*field)
{
    const decompress_layout *l = current_layout();
    if (!l || !record)
        return nullptr;
    return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(record) + l->*field);
}

} // namespace

// Returns 0 when the library is loaded and its functions are bound, -1 otherwise. The version is
// cleared first, so a failed load leaves no layout selected.
int ljpeg_open(logger *lgr)
{
    jpeg_abi = 0;
    if (!jpeg_lib.load(lgr, {__func__, "libjpeg", jpeg_sonames, LEVEL_INFO, LEVEL_ERROR}))
        return -1;
    // Index 1 is libjpeg.so.8 and gives 80. This has to come before the bindings, since whether
    // jpeg_mem_src may be absent depends on it.
    jpeg_abi = jpeg_versions[jpeg_lib.index()];
    // Keeps a pointer from an earlier library from passing for one of this library, above all
    // mem_src, whose presence is tested by its slot.
    slots = {};
    // Generations 8 and 9 always have a memory source; older ones may.
    const binding functions[] = {
        bind_to(slots.CreateCompress, "jpeg_CreateCompress", "load failed: jpeg_create_compress"),
        bind_to(slots.CreateDecompress, "jpeg_CreateDecompress", "load failed: jpeg_create_decompress"),
        bind_to(slots.destroy_compress, "jpeg_destroy_compress"),
        bind_to(slots.destroy_decompress, "jpeg_destroy_decompress"),
        bind_to(slots.set_defaults, "jpeg_set_defaults"),
        bind_to(slots.set_quality, "jpeg_set_quality"),
        bind_to(slots.set_colorspace, "jpeg_set_colorspace"),
        bind_to(slots.start_compress, "jpeg_start_compress"),
        bind_to(slots.finish_compress, "jpeg_finish_compress"),
        bind_to(slots.write_marker, "jpeg_write_marker"),
        bind_to(slots.write_raw_data, "jpeg_write_raw_data"),
        bind_to(slots.write_scanlines, "jpeg_write_scanlines"),
        bind_to(slots.read_header, "jpeg_read_header"),
        bind_to(slots.start_decompress, "jpeg_start_decompress"),
        bind_to(slots.read_scanlines, "jpeg_read_scanlines"),
        bind_to(slots.read_raw_data, "jpeg_read_raw_data"),
        bind_to(slots.finish_decompress, "jpeg_finish_decompress"),
        bind_to(slots.resync_to_restart, "jpeg_resync_to_restart"),
        bind_to(slots.std_error, "jpeg_std_error"),
        bind_to(slots.mem_src, "jpeg_mem_src", nullptr, jpeg_abi < 80),
    };
    if (!jpeg_lib.bind(functions)) {
        jpeg_abi = 0;
        return -1;
    }
    return 0;
}

void ljpeg_close()
{
    jpeg_lib.close();
}

int ljpeg_version()
{
    return jpeg_abi;
}

// Ask this before calling ljpeg_mem_src, which goes through the slot without a test.
bool ljpeg_has_mem_src()
{
    return slots.mem_src != nullptr;
}

// This and the plain forwarders below need a successful ljpeg_open. Version and size are the
// caller's and must match the loaded library, not just the header built with; libjpeg reports a
// mismatch through the record's error manager, which must be set beforehand.
void ljpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize)
{
    slots.CreateCompress(cinfo, version, structsize);
}
void ljpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize)
{
    slots.CreateDecompress(cinfo, version, structsize);
}
void ljpeg_destroy_compress(j_compress_ptr cinfo)
{
    slots.destroy_compress(cinfo);
}
// Releases what libjpeg allocated for the record, not the record itself; one from
// ljpeg_new_decompress still needs ljpeg_free afterwards.
void ljpeg_destroy_decompress(j_decompress_ptr cinfo)
{
    slots.destroy_decompress(cinfo);
}
void ljpeg_set_defaults(j_compress_ptr cinfo)
{
    slots.set_defaults(cinfo);
}
void ljpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline)
{
    slots.set_quality(cinfo, quality, force_baseline);
}
// Belongs after ljpeg_set_defaults, which chooses a colour space itself and would overwrite this
// one.
void ljpeg_set_colorspace(j_compress_ptr cinfo, J_COLOR_SPACE colorspace)
{
    slots.set_colorspace(cinfo, colorspace);
}
void ljpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables)
{
    slots.start_compress(cinfo, write_all_tables);
}
void ljpeg_finish_compress(j_compress_ptr cinfo)
{
    slots.finish_compress(cinfo);
}
void ljpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET *dataptr,
                        unsigned int datalen)
{
    slots.write_marker(cinfo, marker, dataptr, datalen);
}
JDIMENSION ljpeg_write_raw_data(j_compress_ptr cinfo, JSAMPIMAGE data, JDIMENSION num_lines)
{
    return slots.write_raw_data(cinfo, data, num_lines);
}
JDIMENSION ljpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines)
{
    return slots.write_scanlines(cinfo, scanlines, num_lines);
}
int ljpeg_read_header(j_decompress_ptr cinfo, boolean require_image)
{
    return slots.read_header(cinfo, require_image);
}
boolean ljpeg_start_decompress(j_decompress_ptr cinfo)
{
    return slots.start_decompress(cinfo);
}
// May deliver fewer lines than asked for, so callers go by the returned count or by
// ljpeg_output_scanline.
JDIMENSION ljpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines)
{
    return slots.read_scanlines(cinfo, scanlines, max_lines);
}
JDIMENSION ljpeg_read_raw_data(j_decompress_ptr cinfo, JSAMPIMAGE data, JDIMENSION max_lines)
{
    return slots.read_raw_data(cinfo, data, max_lines);
}
boolean ljpeg_finish_decompress(j_decompress_ptr cinfo)
{
    return slots.finish_decompress(cinfo);
}
boolean ljpeg_resync_to_restart(j_decompress_ptr cinfo, int desired)
{
    return slots.resync_to_restart(cinfo, desired);
}
jpeg_error_mgr *ljpeg_std_error(jpeg_error_mgr *err)
{
    return slots.std_error(err);
}
// libjpeg reads from `inbuffer` in place, so the buffer must stay valid until decoding is over.
void ljpeg_mem_src(j_decompress_ptr cinfo, const unsigned char *inbuffer, unsigned long insize)
{
    slots.mem_src(cinfo, inbuffer, insize);
}

size_t ljpeg_decompress_size()
{
    const decompress_layout *l = current_layout();
    return l ? l->size : 0;
}

// Sized for the loaded library, as the struct of the build header may be smaller: 632 bytes for
// 6.2 but 664 for 9. The memory is uninitialised; set the error manager through ljpeg_err, then
// call ljpeg_create_decompress. Null without a library or memory.
j_decompress_ptr ljpeg_new_decompress()
{
    size_t size = ljpeg_decompress_size();
    return size ? static_cast<j_decompress_ptr>(std::malloc(size)) : nullptr;
}

// Takes the size of a whole decompression record, which is more than an error manager needs. The
// contents are undefined until ljpeg_std_error fills them.
jpeg_error_mgr *ljpeg_new_error_mgr()
{
    size_t size = ljpeg_decompress_size();
    return size ? static_cast<jpeg_error_mgr *>(std::malloc(size)) : nullptr;
}

void ljpeg_free(void *record)
{
    std::free(record);
}

namespace {
bool break_create = false;
}

// While on, ljpeg_create_decompress passes version 1, which no generation accepts, so creation
// fails through the error manager. It stays on until switched off.
void ljpeg_break_create(bool on)
{
    break_create = on;
}

// Takes version and size from the layout, so they fit the loaded library. Creation clears the
// record except for the error manager and client data, so source and progress are set after it.
// Without a library the record is left untouched.
void ljpeg_create_decompress(j_decompress_ptr record)
{
    if (const decompress_layout *l = current_layout())
        slots.CreateDecompress(record, break_create ? 1 : l->version, l->size);
}


jpeg_error_mgr **ljpeg_err(j_decompress_ptr record)
{
    return field_address<jpeg_error_mgr *>(record, &decompress_layout::err);
}

void **ljpeg_client_data(j_decompress_ptr record)
{
    return field_address<void *>(record, &decompress_layout::client_data);
}

jpeg_source_mgr **ljpeg_src(j_decompress_ptr record)
{
    return field_address<jpeg_source_mgr *>(record, &decompress_layout::src);
}

jpeg_progress_mgr **ljpeg_progress(j_decompress_ptr record)
{
    return field_address<jpeg_progress_mgr *>(record, &decompress_layout::progress);
}

int ljpeg_input_scan_number(j_decompress_ptr record)
{
    return read_field<int>(record, &decompress_layout::input_scan_number);
}

unsigned ljpeg_image_width(j_decompress_ptr record)
{
    return read_field<uint32_t>(record, &decompress_layout::image_width);
}

unsigned ljpeg_image_height(j_decompress_ptr record)
{
    return read_field<uint32_t>(record, &decompress_layout::image_height);
}

// Settled by ljpeg_start_decompress, scaling included: at 1/8 an image 1001 wide gives 126,
// rounded up.
unsigned ljpeg_output_width(j_decompress_ptr record)
{
    return read_field<uint32_t>(record, &decompress_layout::output_width);
}

unsigned ljpeg_output_height(j_decompress_ptr record)
{
    return read_field<uint32_t>(record, &decompress_layout::output_height);
}

int ljpeg_output_components(j_decompress_ptr record)
{
    return read_field<int32_t>(record, &decompress_layout::output_components);
}

// Call between ljpeg_read_header, which resets these parameters to defaults, and
// ljpeg_start_decompress, which acts on them. At 1/8 scale each 8x8 block comes out as one sample,
// while its entropy-coded data is still read in full, so damage there shows at little cost in
// pixel work.
void ljpeg_check_only(j_decompress_ptr record)
{
    if (!current_layout() || !record)
        return;
    auto *base = reinterpret_cast<unsigned char *>(record);
    const unsigned int num = 1, denom = 8;
    const J_DCT_METHOD fast = JDCT_IFAST;
    const boolean fancy = FALSE;
    std::memcpy(base + params_at::scale_num, &num, sizeof num);
    std::memcpy(base + params_at::scale_denom, &denom, sizeof denom);
    std::memcpy(base + params_at::dct_method, &fast, sizeof fast);
    std::memcpy(base + params_at::do_fancy_upsampling, &fancy, sizeof fancy);
}

// Rows delivered so far; equal to ljpeg_output_height once the image has been read out.
unsigned ljpeg_output_scanline(j_decompress_ptr record)
{
    return read_field<uint32_t>(record, &decompress_layout::output_scanline);
}
