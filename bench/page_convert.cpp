// One page image converted the way the service converts it, as a whole
// process: the image file read, decoded and written as the page text of the
// given format into OUTPUT. Whole-process peers (ImageMagick's convert) are
// timed against it by bench/compare.sh.
//
//   page_convert hex|compact IMAGE OUTPUT
#include "jpeg-wrapper.h"
#include "log.h"
#include "page.h"
#include "tiff-wrapper.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

struct file_sink final : page_sink {
    FILE *out;
    explicit file_sink(FILE *f) : out(f) {}
    bool write(const char *data, size_t length) override
    {
        return std::fwrite(data, 1, length, out) == length;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // compact3: the compact format for a printer that takes PostScript Level 3.
    if (argc != 4 || (std::strcmp(argv[1], "hex") != 0 && std::strcmp(argv[1], "compact") != 0 &&
                      std::strcmp(argv[1], "compact3") != 0)) {
        std::fprintf(stderr, "usage: page_convert hex|compact|compact3 IMAGE OUTPUT\n");
        return 2;
    }
    log_init(plgr);
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        return 1;
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(argv[3], "wb"), &std::fclose);
    if (!out)
        return 1;
    file_sink sink(out.get());
    const page_format format = std::strcmp(argv[1], "hex") == 0 ? page_format::hex : page_format::compact;
    const int level = std::strcmp(argv[1], "compact3") == 0 ? 3 : 2;
    return write_ps_page(image, {}, format, sink, level) == page_result::ok ? 0 : 1;
}
