// Windows paper numbers and PWG media names.
#include "papers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// Windows paper numbers and their sizes, searched in this order.
struct paper_size {
    // The numbers have gaps, so each row stores its own instead of relying on its index.
    uint16_t number;
    // Portrait and landscape forms are separate rows: 9 is 210 x 297, 77 is 297 x 210.
    double width_mm, length_mm;
};

// Inches to millimetres at compile time, so that the table can mix both units: in(8.5) gives
// 215.9.
constexpr double in(double inches)
{
    return inches * 25.4;
}

constexpr paper_size paper_sizes[] = {
    {1, in(8.5), in(11)},       {3, in(11), in(17)},        {4, in(17), in(11)},
    {5, in(8.5), in(14)},       {6, in(5.5), in(8.5)},      {7, in(7.25), in(10.5)},
    {8, 297, 420},              {9, 210, 297},              {11, 148, 210},
    {12, 257, 364},             {13, 182, 257},             {14, in(8.5), in(13)},
    {15, 215, 275},             {16, in(10), in(14)},       {19, in(3.875), in(8.875)},
    {20, in(4.125), in(9.5)},   {21, in(4.5), in(10.375)},  {22, in(4.75), in(11)},
    {23, in(5), in(11.5)},      {27, 110, 220},             {28, 162, 229},
    {29, 324, 458},             {30, 229, 324},             {31, 114, 162},
    {32, 114, 229},             {33, 250, 353},             {34, 176, 250},
    {35, 176, 125},             {36, 110, 230},             {37, in(3.875), in(7.5)},
    {38, in(3.625), in(6.5)},   {39, in(14.875), in(11)},   {40, in(8.5), in(12)},
    {43, 100, 148},             {44, in(9), in(11)},        {45, in(10), in(11)},
    {46, in(15), in(11)},       {47, 220, 220},             {50, in(9.5), in(12)},
    {51, in(9.5), in(15)},      {52, in(11.69), in(18)},    {53, in(9.27), in(12.69)},
    {57, 227, 356},             {58, 305, 487},             {59, in(8.5), in(12.69)},
    {60, 210, 330},             {63, 322, 445},             {64, 174, 235},
    {65, 201, 276},             {66, 420, 594},             {69, 200, 148},
    {70, 105, 148},             {75, in(11), in(8.5)},      {76, 420, 297},
    {77, 297, 210},             {78, 210, 148},             {79, 364, 257},
    {80, 257, 182},             {81, 148, 100},             {82, 148, 200},
    {83, 148, 105},             {88, 128, 182},             {89, 182, 128},
    {90, in(12), in(11)},       {93, 146, 215},             {94, 97, 151},
    {96, 102, 165},             {97, 102, 176},             {98, 125, 176},
    {99, 110, 208},             {101, 120, 230},            {102, 160, 230},
    {103, 120, 309},            {109, 165, 102},            {110, 176, 102},
    {112, 208, 110},            {113, 220, 110},            {114, 230, 120},
    {115, 230, 160},            {116, 309, 120},            {117, 324, 229},
    {118, 458, 324},
};

// Adding or removing a row fails the build until this count is changed with it.
static_assert(std::size(paper_sizes) == 82);

// PWG name prefixes and their display names, searched in this order.
struct media_name {
    const char *prefix;
    const char *display;
};

constexpr media_name media_names[] = {
    {"iso_a0", "A0"},
    {"iso_a1", "A1"},
    {"iso_a2", "A2"},
    {"iso_a3", "A3"},
    {"iso_a4", "A4"},
    {"iso_a5", "A5"},
    {"iso_2a0", "2A0"},
    {"iso_b0", "B0"},
    {"iso_b1", "B1"},
    {"iso_b2", "B2"},
    {"iso_b3", "B3"},
    {"iso_b4", "B4"},
    {"iso_b5", "B5"},
    {"iso_c0", "C0"},
    {"iso_c1", "C1"},
    {"iso_c2", "C2"},
    {"iso_c3", "C3"},
    {"iso_c4", "C4"},
    {"iso_c5", "C5"},
    {"iso_dl", "Envelope DL"},
    {"iso_ra0", "RA0"},
    {"iso_ra1", "RA1"},
    {"iso_ra2", "RA2"},
    {"iso_ra3", "RA3"},
    {"iso_ra4", "RA4"},
    {"iso_sra0", "SRA0"},
    {"iso_sra1", "SRA1"},
    {"iso_sra2", "SRA2"},
    {"iso_sra3", "SRA3"},
    {"iso_sra4", "SRA4"},
    {"jis_b0", "JIS B0"},
    {"jis_b1", "JIS B1"},
    {"jis_b2", "JIS B2"},
    {"jis_b5", "JIS B5"},
    {"na_letter", "Letter"},
    {"na_legal", "Legal"},
    {"na_executive", "Executive"},
    {"na_edp", "EDP 11x14"},
    {"na_ledger", "Ledger"},
    {"na_super-b", "Super B"},
    {"na_c", "ANSI C"},
    {"na_d", "ANSI D"},
    {"na_e", "ANSI E"},
    {"na_arch-a", "Arch A"},
    {"na_arch-b", "Arch B"},
    {"na_arch-c", "Arch C"},
    {"na_arch-d", "Arch D"},
    {"na_arch-e", "Arch E"},
    {"na_govt-letter", "Government Letter"},
    {"na_number-10", "Envelope #10"},
    {"na_monarch", "Envelope Monarch"},
    {"na_super-a", "Super A"},
    {"oe_photo-16r", "Photo 16R"},
    {"oe_photo-s8r", "Photo S8R"},
    {"na_number-10-envelope", "Envelope #10"},
    {"monarch-envelope", "Envelope Monarch"},
    {"dl-envelope", "Envelope DL"},
};

static_assert(std::size(media_names) == 57);

// Holds names that match no row. Each such call overwrites the text the previous one returned, so
// a caller that keeps a name must copy it, and calls from several threads need a lock around them.
char display_buffer[32];

} // namespace

// Adds half a unit before dividing, so halves go up: 14 gives 1, 15 gives 2. The sum is made in 64
// bits because adding 5 near the top of the int range would overflow.
int hundredths_to_tenths(int v)
{
    return v < 0 ? 0 : static_cast<int>((static_cast<int64_t>(v) + 5) / 10);
}

namespace {

// Allows one millimetre either way on each side, inclusive, so an inch size rounded to whole
// millimetres still matches: 216 x 279 is within 0.1 and 0.4 of 215.9 x 279.4.
bool size_matches(double ref_width, double ref_length, double width, double length)
{
    return std::fabs(ref_width - width) <= 1.0 && std::fabs(ref_length - length) <= 1.0;
}

} // namespace

// The first row within tolerance wins. Width and length are not swapped to find a match: 2100 x
// 2970 gives 9, while 2970 x 2100 gives 77.
uint16_t paper_number_by_size(uint32_t width, uint32_t length)
{
    // The table is in millimetres, the arguments in tenths.
    double w = width / 10.0, l = length / 10.0;
    for (const auto &p : paper_sizes)
        if (size_matches(p.width_mm, p.length_mm, w, l))
            return p.number;
    return 0;
}

// Drops a trailing size before the lookup. A name found in the table returns a constant string;
// any other returns the shared buffer. The name must not be null.
const char *media_display_name(const char *name)
{
    std::string_view n(name);
    size_t key = n.size();
    // Only a last part that contains a unit is cut off: "iso_a4_210x297mm" leaves a key of 6
    // characters, "iso_a4", while "na_letter" keeps all 9.
    if (auto us = n.rfind('_'); us != std::string_view::npos) {
        std::string_view size_part = n.substr(us);
        if (size_part.find("mm") != std::string_view::npos ||
            size_part.find("in") != std::string_view::npos)
            key = us;
    }
    for (const auto &row : media_names)
        if (std::strncmp(row.prefix, name, key) == 0)
            return row.display;
    // A name without a row is shown without its size and cut to 31 characters, which leaves room
    // for the NUL.
    size_t len = std::min(key, sizeof display_buffer - 1);
    std::memcpy(display_buffer, name, len);
    display_buffer[len] = '\0';
    return display_buffer;
}

// Reads the part after the last underscore. The outputs are written only when 1 is returned, so a
// caller must check the result before using them.
int media_size_from_name(const char *name, uint32_t *width_out, uint32_t *length_out)
{
    const char *us = std::strrchr(name, '_');
    if (!us)
        return 0;
    float w = 0, l = 0;
    int used = 0;
    // %n is not counted in the result, so 2 means that both numbers were read and `used` is set to
    // where the unit begins.
    if (std::sscanf(us + 1, "%fx%f%n", &w, &l, &used) != 2)
        return 0;
    // Tenths of a millimetre per unit: 254 for a suffix of exactly "in", and 10 for anything else,
    // a missing unit included. "4x6in" gives 1016 x 1524, "100x150mm" gives 1000 x 1500.
    double scale = std::strcmp(us + 1 + used, "in") == 0 ? 25.4 * 10 : 10;
    // Rounds to the nearest tenth, still as a double: %f also accepts huge values, "inf" and
    // "nan", which must be rejected before the cast to an integer.
    double width = std::floor(static_cast<double>(w) * scale + 0.5);
    double length = std::floor(static_cast<double>(l) * scale + 0.5);
    // A size from a name is outside input: it must be a real, storable size.
    if (!(width >= 0 && width <= 0xFFFFFFFF && length >= 0 && length <= 0xFFFFFFFF))
        return 0;
    *width_out = static_cast<uint32_t>(width);
    *length_out = static_cast<uint32_t>(length);
    return 1;
}

void format_custom_media(int width_mm, int length_mm, char *buf, size_t buf_size)
{
    // A size of zero would make the last index below wrap around.
    if (!buf || buf_size == 0)
        return;
    // A name too long for the buffer is cut short, and the caller is not told.
    std::snprintf(buf, buf_size, "Custom.%dx%dmm", width_mm, length_mm);
    buf[buf_size - 1] = '\0';
}
