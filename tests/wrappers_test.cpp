// Run-time binding of libjpeg and libtiff against the libraries installed here.
#include "binding.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "loop.h"
#include "retry.h"
#include "testing.h"
#include "tiff-wrapper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace {

std::jmp_buf jpeg_env;
char jpeg_message[JMSG_LENGTH_MAX];

void jpeg_error_to_test(j_common_ptr cinfo)
{
    cinfo->err->format_message(cinfo, jpeg_message);
    std::longjmp(jpeg_env, 1);
}

// Creates a decompression record with the given version and size through
// the bound library; true when the library accepted them.
bool create_accepted(int version, size_t size)
{
    j_decompress_ptr d = ljpeg_new_decompress();
    jpeg_error_mgr *e = ljpeg_new_error_mgr();
    if (!d || !e)
        return false;
    std::memset(d, 0, ljpeg_decompress_size());
    *ljpeg_err(d) = ljpeg_std_error(e);
    e->error_exit = jpeg_error_to_test;
    bool ok = false;
    if (setjmp(jpeg_env) == 0) {
        if (version == 0)
            ljpeg_create_decompress(d);
        else
            ljpeg_CreateDecompress(d, version, size);
        ok = true;
        ljpeg_destroy_decompress(d);
    }
    ljpeg_free(d);
    ljpeg_free(e);
    return ok;
}

class Wrappers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(ltiff_open(plgr), 0);
        ASSERT_EQ(ljpeg_open(plgr), 0);
    }
};

TEST_F(Wrappers, JpegRecordMatchesInstalledLibrary)
{
    // The machine has the 6.2-generation library, which offers a memory source.
    ASSERT_EQ(ljpeg_version(), 62);
    EXPECT_EQ(ljpeg_decompress_size(), 632u);
    EXPECT_TRUE(ljpeg_has_mem_src());
    EXPECT_TRUE(create_accepted(0, 0)) << jpeg_message;
    // The library really checks what it is given.
    EXPECT_FALSE(create_accepted(62, 640));
    EXPECT_FALSE(create_accepted(80, 632));
}

TEST_F(Wrappers, TiffFunctionsBoundByName)
{
    void *lib = dlopen("libtiff.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib)
        lib = dlopen("libtiff.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    for (const char *name : {"TIFFClientOpen", "TIFFClose", "TIFFGetField",
                             "TIFFReadRGBAImageOriented", "_TIFFmalloc", "_TIFFfree",
                             "TIFFRGBAImageOK", "TIFFRGBAImageBegin", "TIFFRGBAImageGet",
                             "TIFFRGBAImageEnd", "TIFFIsTiled"})
        EXPECT_EQ(get_func(name), dlsym(lib, name)) << name;
    dlclose(lib);

    void *p = l_TIFFmalloc(64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 64);
    l_TIFFfree(p);
}

} // namespace

namespace {

// The binding helper binds every function of a list or none.
TEST(Binding, AllOrNothing)
{
    static constexpr const char *files[] = {"libtiff.so.6", "libtiff.so"};
    decltype(&::TIFFClose) close_slot = nullptr;
    decltype(&::TIFFIsTiled) tiled_slot = nullptr;
    void (*missing_slot)() = nullptr;

    runtime_library lib;
    ASSERT_TRUE(lib.load(plgr, {"test", "libtiff", files, LEVEL_NONE, LEVEL_NONE}));
    const binding whole[] = {bind_to(close_slot, "TIFFClose"), bind_to(tiled_slot, "TIFFIsTiled")};
    ASSERT_TRUE(lib.bind(whole));
    EXPECT_NE(close_slot, nullptr);
    EXPECT_NE(tiled_slot, nullptr);
    EXPECT_EQ(lib.address_of("TIFFClose"), reinterpret_cast<void *>(close_slot));
    EXPECT_EQ(lib.address_of("TIFFOpen"), nullptr);

    // A function missing leaves no slot of the list bound, and the library closed.
    const binding broken[] = {bind_to(close_slot, "TIFFClose"), bind_to(missing_slot, "no_such_function"),
                              bind_to(tiled_slot, "TIFFIsTiled")};
    EXPECT_FALSE(lib.bind(broken));
    EXPECT_EQ(close_slot, nullptr);
    EXPECT_EQ(tiled_slot, nullptr);
    EXPECT_FALSE(lib.loaded());
    EXPECT_EQ(lib.address_of("TIFFClose"), nullptr);

    // An optional one may be missing; the others are bound.
    ASSERT_TRUE(lib.load(plgr, {"test", "libtiff", files, LEVEL_NONE, LEVEL_NONE}));
    const binding optional[] = {bind_to(close_slot, "TIFFClose"),
                                bind_to(missing_slot, "no_such_function", nullptr, true)};
    EXPECT_TRUE(lib.bind(optional));
    EXPECT_NE(close_slot, nullptr);
    EXPECT_EQ(missing_slot, nullptr);

    static constexpr const char *none[] = {"libno-such-library.so.1"};
    EXPECT_FALSE(lib.load(plgr, {"test", "libnone", none, LEVEL_NONE, LEVEL_NONE}));
}

// Pauses double from the first up to the most, and start again after a success.
TEST(Retry, PausesDoubleUpToTheMost)
{
    if (!ev_base)
        ev_base = event_base_new();
    ASSERT_NE(ev_base, nullptr);
    retry_timer retry(2, 60, [] {});
    std::vector<int> pauses;
    for (int i = 0; i < 7; ++i) {
        pauses.push_back(retry.schedule());
        EXPECT_TRUE(retry.pending());
        retry.cancel();
        EXPECT_FALSE(retry.pending());
    }
    // 32 doubled is past the most: 60, and 60 again.
    EXPECT_EQ(pauses, (std::vector<int>{2, 4, 8, 16, 32, 60, 60}));
    retry.succeeded();
    EXPECT_EQ(retry.schedule(), 2);
    // One already pending stays as it is, with its own pause.
    EXPECT_EQ(retry.schedule(), 2);
    retry.cancel();
    EXPECT_EQ(retry.schedule(), 4);
    retry.cancel();
}

} // namespace
