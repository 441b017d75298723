// The shared reading's encoding and the check of a reading against the
// scheduler's queues now.
#include "reading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A reading of one queue with one destination, written out byte by byte.
const std::vector<uint8_t> GOLDEN = {
    0x5a, 0x52, 0x44, 0x31, // 0  magic "ZRD1"
    0x77, 0x02, 0x00, 0x00, // 4  port 631
    0x00, 0x00, 0x00, 0x00, // 8  encryption 0
    0x64, 0x00, 0x00, 0x00, // 12 time 100
    0x01, 0x00, 0x00, 0x00, // 16 one queue
    0x01, 0x00, 0x00, 0x00, // 20 one destination
    0x02, 0x00, 0x00, 0x00, '/', 's', // 24 server "/s"
    0x04, 0x00, 0x00, 0x00, // 30 type 4
    0x5a, 0x00, 0x00, 0x00, // 34 configuration time 90
    0x01, 0x00, 0x00, 0x00, 'q', // 38 name "q"
    0x01,                   // 43 the default
    0x01, 0x00, 0x00, 0x00, 'q', // 44 name "q"
    0x00,                   // 49 no instance
    0x01, 0x00, 0x00, 0x00, // 50 one option
    0x01, 0x00, 0x00, 0x00, 'a', // 54 "a"
    0x01, 0x00, 0x00, 0x00, 'b', // 59 = "b"
    0x02, 0x00, 0x00, 0x00, 0x01, 0x02, // 64 capability record 01 02
};

// Holds the same reading as GOLDEN, field for field, so a change to one needs the same change in
// the other. The destination's instance stays unset, which is the 0 flag at offset 49.
printer_reading golden_reading()
{
    printer_reading r;
    r.scheduler = {"/s", 631, 0};
    r.listing.listed_at = 100;
    r.listing.queues.push_back({"q", 4, 90});
    reading_dest d;
    d.name = "q";
    d.is_default = true;
    d.options = {{"a", "b"}};
    // The length is given because the record is binary: built from the pointer alone, the string
    // would end at the first NUL byte.
    d.caps = std::string("\x01\x02", 2);
    r.dests.push_back(d);
    return r;
}

// The view borrows the vector's bytes, so the vector has to outlive it.
std::string_view bytes_of(const std::vector<uint8_t> &v)
{
    return {reinterpret_cast<const char *>(v.data()), v.size()};
}

TEST(Reading, EncodesAtItsOffsets)
{
    // Both directions are held against the handwritten bytes. A round trip alone would pass if
    // encoder and decoder shared a mistake, such as two swapped fields.
    const std::string encoded = encode_reading(golden_reading());
    // The last field starts at 64: a four-byte length and two bytes of data end at 70.
    ASSERT_EQ(encoded.size(), 70u);
    EXPECT_EQ(encoded, bytes_of(GOLDEN));

    auto r = decode_reading(bytes_of(GOLDEN));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->scheduler, (scheduler_id{"/s", 631, 0}));
    EXPECT_EQ(r->listing.listed_at, 100);
    ASSERT_EQ(r->listing.queues.size(), 1u);
    EXPECT_EQ(r->listing.queues[0], (listed_queue{"q", 4, 90}));
    ASSERT_EQ(r->dests.size(), 1u);
    EXPECT_EQ(r->dests[0].name, "q");
    EXPECT_FALSE(r->dests[0].instance);
    EXPECT_TRUE(r->dests[0].is_default);
    EXPECT_EQ(r->dests[0].options.size(), 1u);
    EXPECT_EQ(r->dests[0].caps, std::string("\x01\x02", 2));
}

TEST(Reading, RefusesWhatIsNotAWholeReading)
{
    // Every shorter prefix, and one byte more.
    for (size_t n = 0; n < GOLDEN.size(); ++n)
        EXPECT_FALSE(decode_reading(bytes_of(GOLDEN).substr(0, n))) << n;
    // Decoding has to use up its input: a complete reading followed by one spare zero is refused.
    std::vector<uint8_t> longer = GOLDEN;
    longer.push_back(0);
    EXPECT_FALSE(decode_reading(bytes_of(longer)));

    // The offsets refer to GOLDEN's layout and move with it. At 44 the low byte of a length goes
    // from 1 to 0, giving a name of no bytes; at 64 the length 2 becomes 3 while two bytes remain.
    struct damage {
        size_t offset;
        uint8_t value;
        const char *what;
    } const damages[] = {
        {0, 0x00, "magic"},
        {43, 0x02, "default flag other than 0 or 1"},
        {49, 0x02, "instance flag other than 0 or 1"},
        {48, 0x00, "NUL in a name"},
        {63, 0x00, "NUL in an option's value"},
        {44, 0x00, "empty name"},
        {64, 0x03, "capability record past the end"},
    };
    for (const auto &d : damages) {
        std::vector<uint8_t> bad = GOLDEN;
        bad[d.offset] = d.value;
        EXPECT_FALSE(decode_reading(bytes_of(bad))) << d.what;
    }
    // A whole reading stands at the front, so the magic and first fields are in order; what is
    // wrong is the size past READING_MAX and the zeros that fill it.
    std::string huge(READING_MAX + 1, '\0');
    std::memcpy(huge.data(), GOLDEN.data(), GOLDEN.size());
    EXPECT_FALSE(decode_reading(huge));
}

TEST(Reading, CountsAtTheirBoundAndPastIt)
{
    printer_reading r = golden_reading();
    r.dests[0].options.assign(READING_MAX_OPTIONS, {"o", "v"});
    EXPECT_TRUE(decode_reading(encode_reading(r)));
    r.dests[0].options.push_back({"o", "v"});
    EXPECT_FALSE(decode_reading(encode_reading(r)));

    // Starts over, because the reading still has one option too many and would be refused whatever
    // its queues.
    r = golden_reading();
    r.listing.queues.assign(READING_MAX_QUEUES, {"q", 4, 90});
    EXPECT_TRUE(decode_reading(encode_reading(r)));
    r.listing.queues.push_back({"q", 4, 90});
    EXPECT_FALSE(decode_reading(encode_reading(r)));
}

TEST(Reading, ListingChecksEveryQueue)
{
    // Both configuration times, 90 and 95, lie before the listing's 100, so the rule about a
    // change in the same second stays out of the cases below.
    const queue_listing then{{{"a", 4, 90}, {"b", 4, 95}}, 100};
    struct check {
        queue_listing now;
        bool unchanged;
        const char *what;
    } const checks[] = {
        {then, true, "the same"},
        {{{{"a", 4, 90}, {"b", 4, 95}}, 160}, true, "only time passed"},
        {{{{"a", 4, 90}, {"b", 4, 101}}, 110}, false, "a configuration changed"},
        {{{{"a", 4 | 0x20000, 90}, {"b", 4, 95}}, 100}, false, "another default"},
        {{{{"a", 4, 90}}, 100}, false, "a queue removed"},
        {{{{"a", 4, 90}, {"b", 4, 95}, {"c", 4, 99}}, 100}, false, "a queue added"},
    };
    for (const auto &c : checks)
        EXPECT_EQ(listing_unchanged(then, c.now), c.unchanged) << c.what;
    // A change in the listing's own second can have been followed by
    // another one in that second: such a reading is never taken.
    EXPECT_TRUE(listing_unchanged({{{"a", 4, 99}}, 100}, {{{"a", 4, 99}}, 100}));
    // The two listings are equal, as in the line above; 100 not being earlier than 100 is what
    // refuses them.
    EXPECT_FALSE(listing_unchanged({{{"a", 4, 100}}, 100}, {{{"a", 4, 100}}, 100}));
}

} // namespace
