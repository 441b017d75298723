// Run-time binding of libjpeg and libtiff against the libraries installed here.
#include "jpeg-wrapper.h"
#include "log.h"
#include "testing.h"
#include "tiff-wrapper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>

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
