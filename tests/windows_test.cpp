// Paper numbers and names, resolution texts, text converters, blob look-ups.
#include "net.h"
#include "windows-private.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Text, Latin1ToUtf16)
{
    uint16_t dst[24];
    // The fill value shows where writing stops: after "tray" and its zero, the sixth unit must
    // still be 0xAAAA, so the converter may not pad the rest of the buffer.
    std::fill(std::begin(dst), std::end(dst), 0xAAAA);
    latin1_to_utf16("tray", dst, 24);
    EXPECT_EQ((std::vector<uint16_t>(dst, dst + 6)),
              (std::vector<uint16_t>{0x74, 0x72, 0x61, 0x79, 0, 0xAAAA}));

    uint16_t name[32];
    std::string forty(40, 'q');
    // 0xE9 is negative where char is signed. Widened without going through an unsigned type it
    // would become 0xFFE9 instead of 0x00E9.
    forty[0] = '\xE9';
    latin1_to_utf16(forty.c_str(), name, 32);
    EXPECT_EQ(name[0], 0x00E9);
    // The size counts units including the terminator: of 40 characters 31 are kept, at indexes 0
    // to 30, and index 31 holds the zero.
    EXPECT_EQ(name[30], 'q');
    EXPECT_EQ(name[31], 0);

    uint16_t one[2] = {7, 7};
    // A size of 1 has room for the terminator alone, and a size of 0 must write nothing, not even
    // that.
    latin1_to_utf16("abc", one, 1);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], 7);
    latin1_to_utf16("abc", one + 1, 0);
    EXPECT_EQ(one[1], 7);
}

TEST(Text, Utf16ToUtf8Boundaries)
{
    const uint16_t src[] = {0x0041, 0x00E9, 0x20AC, 0};
    struct row {
        size_t dst_size;
        std::string expected;
    };
    // The three characters take 1, 2 and 3 bytes, so all of them need 7 with the terminator. With
    // 4 bytes the first two fit exactly; with 3 the second no longer fits beside the terminator
    // and is dropped whole, never split in the middle of a sequence.
    const row rows[] = {
        {16, "\x41\xC3\xA9\xE2\x82\xAC"},
        {4, "\x41\xC3\xA9"},
        {3, "\x41"},
        {1, ""},
    };
    for (const auto &r : rows) {
        char dst[16];
        std::memset(dst, 0x55, sizeof dst);
        utf16_to_utf8(src, 4, dst, r.dst_size);
        EXPECT_EQ(std::string(dst), r.expected) << r.dst_size;
    }
    // Neither this source nor the 24-unit one below ends in a zero, so the converter has to stop
    // at the count it is given.
    const uint16_t euro[] = {0x20AC};
    char small[3];
    utf16_to_utf8(euro, 1, small, 3);
    EXPECT_EQ(small[0], '\0');

    uint16_t full[24];
    for (auto &u : full)
        u = 'z';
    char out[64];
    utf16_to_utf8(full, 24, out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(24, 'z'));
}

TEST(Paper, HundredthsToTenths)
{
    EXPECT_EQ(hundredths_to_tenths(21000), 2100);
    EXPECT_EQ(hundredths_to_tenths(21004), 2100);
    // Halves round up: 21004 gives 2100 and 21005 gives 2101. Negative input becomes 0, and
    // INT32_MAX must round up too, where adding 5 in 32-bit arithmetic before dividing would
    // overflow.
    EXPECT_EQ(hundredths_to_tenths(21005), 2101);
    EXPECT_EQ(hundredths_to_tenths(-3), 0);
    EXPECT_EQ(hundredths_to_tenths(INT32_MAX), 214748365);
}

TEST(Paper, NumberBySize)
{
    struct row {
        uint32_t width, length;
        uint16_t number;
    };
    // Sizes are in tenths of a millimetre, and orientation counts: 2100 by 2970 is 9, turned round
    // it is 77. Being off by 10 on both sides still matches 9, being off by 15 on one side does
    // not. 1610 by 2295 is within 10 of the size listed as 102 yet expects 28, so a change to how
    // neighbouring sizes are chosen shows here.
    const row rows[] = {
        {2100, 2970, 9},  {2970, 2100, 77}, {2159, 2794, 1},   {2110, 2980, 9},
        {2115, 2970, 0},  {1610, 2295, 28}, {1480, 2100, 11},  {1600, 2300, 102},
        {4580, 3240, 118}, {0, 0, 0},       {UINT32_MAX, 1, 0}, {1048, 2413, 20},
    };
    for (const auto &r : rows)
        EXPECT_EQ(paper_number_by_size(r.width, r.length), r.number) << r.width << "x" << r.length;
}

TEST(Paper, DisplayNames)
{
    struct row {
        std::string name, display;
    };
    // Names without a known display form keep their text up to the size suffix, and the result is
    // cut to 31 characters.
    const row rows[] = {
        {"iso_a4_210x297mm", "A4"},
        {"na_letter_8.5x11in", "Letter"},
        {"na_number-10_4.125x9.5in", "Envelope #10"},
        {"na_number-10-envelope", "Envelope #10"},
        {"oe_photo-s8r", "Photo S8R"},
        {"om_small-photo_100x150mm", "om_small-photo"},
        {"jis_b4_257x364mm", "jis_b4"},
        {"dl-envelope", "Envelope DL"},
        {std::string(40, 'u') + "_10x20mm", std::string(31, 'u')},
    };
    for (const auto &r : rows)
        EXPECT_EQ(std::string(media_display_name(r.name.c_str())), r.display) << r.name;
}

TEST(Paper, SizeFromNameWhenCupsDoesNotKnowIt)
{
    struct row {
        const char *name;
        int result;
        uint32_t width, length;
    };
    // Results are in tenths of a millimetre: 4 in is 4 x 254 = 1016. A missing unit is read as
    // millimetres; negative sizes and ones too large for 32 bits are refused.
    const row rows[] = {
        {"x_foo_100x150mm", 1, 1000, 1500},
        {"x_foo_4x6in", 1, 1016, 1524},
        {"x_foo_100x150", 1, 1000, 1500},
        {"x_foo_bar", 0, 0, 0},
        {"nounderscore", 0, 0, 0},
        {"x_foo_-5x10mm", 0, 0, 0},
        {"x_foo_1e30x10mm", 0, 0, 0},
    };
    for (const auto &r : rows) {
        uint32_t w = 0, l = 0;
        // Without a destination CUPS knows no media, so the name is read.
        EXPECT_EQ(media_size_by_name(nullptr, nullptr, r.name, &w, &l), r.result) << r.name;
        if (r.result) {
            EXPECT_EQ(w, r.width) << r.name;
            EXPECT_EQ(l, r.length) << r.name;
        }
    }
}

TEST(Paper, CustomMediaName)
{
    char buf[64];
    format_custom_media(100, 150, buf, sizeof buf);
    EXPECT_STREQ(buf, "Custom.100x150mm");
    // Seven characters and the terminator fill these 8 bytes, so the text is cut right after the
    // dot.
    char tiny[8];
    format_custom_media(100, 150, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Custom.");
}

TEST(Resolution, Texts)
{
    struct row {
        const char *text;
        uint32_t x, y;
    };
    // Values per centimetre are multiplied by 2.54 and rounded: 118 gives 299.72, so 300. Of a
    // list the first entry counts. One bad half clears both results, as in "600x-3dpi".
    const row rows[] = {
        {"300dpi", 300, 300},     {"600x300DPI", 600, 300}, {"118dpcm", 300, 300},
        {"300dpi,600dpi", 300, 300}, {"-300dpi", 0, 0},     {"x300", 0, 0},
        {"", 0, 0},               {"600x-3dpi", 0, 0},      {"99999999999dpi", 0, 0},
        {"  720dpi", 720, 720},
        // Found by fuzzing: a centimetre value whose dpi does not fit 32 bits.
        {"3333333333(6dpcm66666", 0, 0},
        {"4294967295x1dpcm", 0, 0},
    };
    for (const auto &r : rows) {
        // Starting from nonzero values proves that a rejected text makes the parser write the
        // zeros itself.
        uint32_t x = 1, y = 1;
        parse_resolution_text(r.text, &x, &y);
        EXPECT_EQ(x, r.x) << r.text;
        EXPECT_EQ(y, r.y) << r.text;
    }
    uint32_t x = 1, y = 1;
    parse_resolution_text(nullptr, &x, &y);
    EXPECT_EQ(x + y, 0u);
    std::string long_text(128, '3');
    parse_resolution_text(long_text.c_str(), &x, &y);
    EXPECT_EQ(x + y, 0u);
}

TEST(Resolution, Units)
{
    struct row {
        int units, xres, yres;
        uint32_t x, y;
    };
    // A yres of 0 takes over the x result. Unlike in the text parser, a bad axis is cleared alone:
    // -5 and 118 per centimetre give 0 and 300. An unknown unit clears both.
    const row rows[] = {
        {IPP_RES_PER_CM, 118, 0, 300, 300},   {IPP_RES_PER_INCH, 600, 0, 600, 600},
        {IPP_RES_PER_INCH, 600, 300, 600, 300}, {IPP_RES_PER_INCH, -1, 0, 0, 0},
        {IPP_RES_PER_CM, -5, 118, 0, 300},    {5, 300, 300, 0, 0},
        {IPP_RES_PER_CM, INT32_MAX, INT32_MAX, 0, 0},
    };
    for (const auto &r : rows) {
        uint32_t x = 7, y = 7;
        resolution_to_dpi(r.units, r.xres, r.yres, &x, &y);
        EXPECT_EQ(x, r.x) << r.units << " " << r.xres;
        EXPECT_EQ(y, r.y) << r.units << " " << r.xres;
    }
}

// A blob with the given media (paper number, form name, PWG name) and its
// media_keywords appendix.
std::vector<uint8_t> blob_with(
    const std::vector<std::tuple<uint16_t, std::string, std::string>> &media)
{
    size_t len = caps_header_at::size + caps_media_at::size * media.size();
    // The zero fill leaves the other counts in the header at 0, so the keyword slots follow
    // directly after the media entries.
    std::vector<uint8_t> b(len + MEDIA_KEYWORD_SIZE * media.size(), 0);
    put_u32(b.data() + caps_header_at::media_count, static_cast<uint32_t>(media.size()));
    for (size_t i = 0; i < media.size(); ++i) {
        uint8_t *e = b.data() + caps_header_at::size + caps_media_at::size * i;
        put_u16(e + caps_media_at::paper, std::get<0>(media[i]));
        uint16_t name[32] = {};
        latin1_to_utf16(std::get<1>(media[i]).c_str(), name, 32);
        std::memcpy(e + caps_media_at::form_name, name, sizeof name);
        // Copying at most 63 bytes leaves the last byte of the 64-byte slot zero, so the keyword
        // stays terminated.
        std::strncpy(reinterpret_cast<char *>(b.data() + len + MEDIA_KEYWORD_SIZE * i),
                     std::get<2>(media[i]).c_str(), 63);
    }
    return b;
}

TEST(Blob, MediaNameByFormNameAndPaper)
{
    // Two entries share a form name but differ in paper number, so only the number tells them
    // apart.
    auto blob = blob_with({{1, "Letter", "na_letter_8.5x11in"},
                           {200, "om_small-photo", "om_small-photo_100x150mm"},
                           {201, "om_small-photo", "om_small-photo_101x151mm"},
                           {9, "A4", "iso_a4_210x297mm"}});
    uint16_t form[32] = {};
    char dst[64] = "junk";

    latin1_to_utf16("om_small-photo", form, 32);
    EXPECT_EQ(get_media_name_by_form_name_from_caps(blob.data(), form, dst, sizeof dst), 1);
    EXPECT_STREQ(dst, "om_small-photo_100x150mm"); // the first entry wins

    latin1_to_utf16("a4", form, 32); // case matters
    // The buffer still holds the name found before, so the empty string shows that a failed
    // look-up clears it.
    EXPECT_EQ(get_media_name_by_form_name_from_caps(blob.data(), form, dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "");

    EXPECT_EQ(get_media_name_by_id_from_caps(blob.data(), 200, dst, sizeof dst), 1);
    EXPECT_STREQ(dst, "om_small-photo_100x150mm");
    EXPECT_EQ(get_media_name_by_id_from_caps(blob.data(), 0, dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "");

    // "iso_a4_210x297mm" has 16 characters: 17 bytes fit, 16 do not.
    latin1_to_utf16("A4", form, 32);
    EXPECT_EQ(get_media_name_by_form_name_from_caps(blob.data(), form, dst, 17), 1);
    // A name that does not fit is reported as not found, with an empty result instead of a
    // shortened name.
    EXPECT_EQ(get_media_name_by_form_name_from_caps(blob.data(), form, dst, 16), 0);
    EXPECT_STREQ(dst, "");

    // 32 units without a terminator match nothing.
    uint16_t unterminated[32];
    for (auto &u : unterminated)
        u = 'A';
    EXPECT_EQ(get_media_name_by_form_name_from_caps(blob.data(), unterminated, dst, sizeof dst), 0);
}

} // namespace

// A capability record handed over whole: the record and one 64-byte
// keyword slot per media behind it.
TEST(Caps, BlockLengthAtItAndPastIt)
{
    std::vector<uint8_t> block(494, 0);
    const auto put = [&](size_t at, uint32_t v) { std::memcpy(block.data() + at, &v, 4); };
    put(120, 2); // media: 2 x 80 bytes
    put(124, 1); // sources: 1 x 50
    put(128, 3); // resolutions: 3 x 8
    // 132 + 160 + 50 + 24 = 366 bytes of record, then 2 x 64 of keywords.
    EXPECT_EQ(caps_block_size(block.data(), 366), 494u);
    // The reverse of the calculation above: the record length is recovered from the counts, and
    // only a block of exactly 494 bytes is accepted.
    EXPECT_EQ(caps_length_in_block(block.data(), 494), 366);
    EXPECT_EQ(caps_length_in_block(block.data(), 493), -1);
    EXPECT_EQ(caps_length_in_block(block.data(), 495), -1);
    // The third count occupies bytes 128 to 131, so a block of 131 bytes cuts it short.
    EXPECT_EQ(caps_length_in_block(block.data(), 131), -1) << "shorter than the header";
    // This count times 80 does not fit in 32 bits; the block must be refused, not measured by a
    // wrapped product.
    put(120, 0xFFFFFFFF);
    EXPECT_EQ(caps_length_in_block(block.data(), 494), -1);
}
