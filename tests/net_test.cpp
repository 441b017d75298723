// Protocol records: tagged-field lists and printer_info encoding.
#include "channel.h"
#include "client.h"
#include "log.h"
#include "net.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace {

// A field_list built from (tag, len, value bytes actually present).
std::vector<uint8_t> list_of(uint32_t total, std::initializer_list<std::pair<uint16_t, uint32_t>> fields,
                             size_t trailing = 0)
{
    std::vector<uint8_t> out(4);
    // The total is written as given, even where it contradicts the fields, so that a row can hold
    // a malformed list.
    put_u32(out.data(), total);
    for (auto [tag, len] : fields) {
        // An offset is kept, not a pointer, because resize may move the bytes. The 6 added here
        // are the field's head: a 2-byte tag and a 4-byte length.
        size_t at = out.size();
        out.resize(at + 6);
        put_u16(out.data() + at, tag);
        put_u32(out.data() + at + 2, len);
        // At most 64 value bytes are really added, so a field can claim nearly 4 GiB without the
        // test allocating it.
        out.resize(out.size() + std::min<uint32_t>(len, 64), 0xEE);
    }
    out.resize(out.size() + trailing, 0);
    return out;
}

TEST(FieldList, Check)
{
    struct row {
        const char *what;
        std::vector<uint8_t> list;
        int expected;
    };
    // A total counts what follows its own 4 bytes: 6 for each head plus the value, so the
    // two-field row has 6 + 4 + 6 + 2 = 18. In the row near 2^32, 6 + 0xFFFFFFFC would wrap to 2
    // in 32 bits and seem to fit in 10.
    const row rows[] = {
        {"empty list", list_of(0, {}), 0},
        {"total 1", list_of(1, {}, 1), -1},
        {"total 5", list_of(5, {}, 5), -1},
        {"one empty field", list_of(6, {{3, 0}}), 0},
        {"two fields", list_of(6 + 4 + 6 + 2, {{5, 4}, {3, 2}}), 0},
        {"field runs past total", list_of(9, {{3, 4}}, 8), -1},
        {"len near 2^32 never wraps", list_of(10, {{3, 0xFFFFFFFC}}), -1},
        {"leftover shorter than a head", list_of(6 + 3, {{3, 0}}, 3), -1},
        {"total beyond the bytes present", list_of(100, {{3, 0}}), -1},
        // Total and fields fit the span but for the 4 bytes of the total
        // itself: a field claims 8 value bytes of which only 4 are there.
        {"total 4 bytes past its list",
         {0x0e, 0x00, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}, -1},
        {"the same field, whole",
         {0x0e, 0x00, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
          0xEE, 0xEE, 0xEE}, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(net_fields_check(r.list), r.expected) << r.what;
}

TEST(FieldList, FindFirstMatchingTag)
{
    // Two fields share tag 3 but differ in length, so the size of the value found tells which one
    // was returned.
    auto list = list_of(6 + 2 + 6 + 3 + 6 + 1, {{5, 2}, {3, 3}, {3, 1}});
    ASSERT_EQ(net_fields_check(list), 0);
    const uint8_t *f = net_field_find(list, TAG_IMAGE);
    ASSERT_NE(f, nullptr);
    // The result points at the field's head, not its value: 4 bytes of total, then the first
    // field's 6-byte head and 2-byte value.
    EXPECT_EQ(f, list.data() + 4 + 8);
    EXPECT_EQ(net_field_value(f).size(), 3u);
    EXPECT_EQ(net_field_find(list, TAG_CAPS), nullptr);
    EXPECT_EQ(net_field_find(list_of(0, {}), TAG_IMAGE), nullptr);
}

// Lets a unique_ptr free the buffer even when an ASSERT_ leaves the test early.
struct evbuffer_deleter {
    void operator()(evbuffer *b) const { evbuffer_free(b); }
};

std::vector<uint8_t> contents(evbuffer *b)
{
    size_t n = evbuffer_get_length(b);
    // An evbuffer may keep its data in several chunks; pullup joins them so that one pointer
    // reaches all n bytes. The result is a copy and does not depend on the buffer afterwards.
    const uint8_t *p = evbuffer_pullup(b, static_cast<ev_ssize_t>(n));
    return {p, p + n};
}

TEST(PrinterInfo, LayoutOfOneRecord)
{
    std::unique_ptr<evbuffer, evbuffer_deleter> buf(evbuffer_new());
    std::vector<uint8_t> caps(100);
    // Each byte differs from its neighbours, so data shifted by one place would not compare equal.
    for (size_t i = 0; i < caps.size(); ++i)
        caps[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(add_printer_info(buf.get(), 7, "office", 5, caps.data(), 100), 0);
    auto bytes = contents(buf.get());
    // 4 bytes of id, 1 of default flag, 4 of total, 6 + 12 for the name field and 6 + 100 for the
    // caps field make 133.
    ASSERT_EQ(bytes.size(), 133u);
    EXPECT_EQ(get_u32(&bytes[0]), 7u);
    // The 5 passed in is expected as 1: the record holds a yes or no, not the argument's value.
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(get_u32(&bytes[5]), 124u);
    EXPECT_EQ(get_u16(&bytes[9]), TAG_NAME);
    // The name's value is a 4-byte length, "office" with its terminating zero (7 bytes), and one
    // more zero byte, which is checked at 26.
    EXPECT_EQ(get_u32(&bytes[11]), 12u);
    EXPECT_EQ(get_u32(&bytes[15]), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&bytes[19])), "office");
    EXPECT_EQ(bytes[26], 0);
    EXPECT_EQ(get_u16(&bytes[27]), TAG_CAPS);
    EXPECT_EQ(get_u32(&bytes[29]), 100u);
    EXPECT_TRUE(std::equal(caps.begin(), caps.end(), bytes.begin() + 33));

    size_t used = 0;
    auto parsed = zclient::parse_printer_info(bytes, used);
    ASSERT_TRUE(parsed);
    // The parser reports how many bytes the record took, here the whole buffer.
    EXPECT_EQ(used, 133u);
    EXPECT_EQ(parsed->name, "office");
    EXPECT_TRUE(parsed->is_default);
    EXPECT_EQ(parsed->caps, caps);
}

TEST(PrinterInfo, NameLengthLimit)
{
    std::unique_ptr<evbuffer, evbuffer_deleter> buf(evbuffer_new());
    std::string longest(65534, 'n');
    EXPECT_EQ(add_printer_info(buf.get(), 1, longest.c_str(), 0, nullptr, 0), 0);
    // The name and its terminating zero take 65535 bytes, the most 16 bits can count. The other 26
    // are 4 + 1 + 4 for the start of the record, 6 + 4 + 1 around the name and a 6-byte head for
    // the empty caps field.
    EXPECT_EQ(evbuffer_get_length(buf.get()), 26u + 65535u);
    std::string too_long(65535, 'n');
    std::unique_ptr<evbuffer, evbuffer_deleter> other(evbuffer_new());
    EXPECT_EQ(add_printer_info(other.get(), 1, too_long.c_str(), 0, nullptr, 0), -1);
    // A refused name must leave the buffer untouched, with no half-written record in it.
    EXPECT_EQ(evbuffer_get_length(other.get()), 0u);
}

// The daemon's channel records, byte by byte (little-endian host order).
TEST(ChannelRecord, LayoutOfEachKind)
{
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the bytes below are written out in little-endian order";
    uint8_t rec[13];
    encode_chan_record({'O', 0x01020304, 0x1122334455667788}, rec);
    const uint8_t opened[13] = {0x4f, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_TRUE(std::equal(rec, rec + 13, opened));
    const auto back = decode_chan_record(opened);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, 'O');
    EXPECT_EQ(back->job, 0x01020304);
    EXPECT_EQ(back->amount, 0x1122334455667788u);
    EXPECT_FALSE(decode_chan_record({opened, 12}));

    uint8_t server[5 + 255] = {};
    ASSERT_EQ(encode_server_record("localhost", 631, server), 14u);
    const uint8_t expected[14] = {0x53, 0x77, 0x02, 0x00, 0x00, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
    EXPECT_TRUE(std::equal(server, server + 14, expected));
    // A name of 255 bytes is the longest; one more, a blank or none is refused.
    EXPECT_EQ(encode_server_record(std::string(255, 'h'), 631, server), 260u);
    EXPECT_EQ(encode_server_record(std::string(256, 'h'), 631, server), 0u);
    EXPECT_EQ(encode_server_record("local host", 631, server), 0u);
    EXPECT_EQ(encode_server_record("", 631, server), 0u);
}

// What the daemon takes from a client process: each kind at its exact
// length, nothing one byte short or long, no kind the daemon alone sends.
TEST(ChannelRecord, DaemonTakesEachKindAtItsLengthAlone)
{
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the bytes below are written out in little-endian order";
    const uint8_t fixed_kinds[] = {'A', 'O', 'R', 'C', 'M', 'F', 'H', 'Z', 'Q'};
    for (uint8_t kind : fixed_kinds) {
        uint8_t rec[14] = {kind, 0x07, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xee};
        const auto m = decode_chan_message({rec, 13});
        ASSERT_TRUE(m) << kind;
        EXPECT_EQ(m->kind, kind);
        EXPECT_EQ(m->job, 7);
        EXPECT_EQ(m->amount, 0x1000u);
        EXPECT_FALSE(decode_chan_message({rec, 12})) << kind;
        EXPECT_FALSE(decode_chan_message({rec, 14})) << kind;
    }
    for (uint8_t kind : {uint8_t{'Y'}, uint8_t{'N'}, uint8_t{'G'}, uint8_t{0}, uint8_t{'x'}}) {
        const uint8_t rec[13] = {kind};
        EXPECT_FALSE(decode_chan_message(rec)) << int(kind);
    }
    EXPECT_FALSE(decode_chan_message({}));

    // The server record: its port a field of its own at offset 1, the
    // name from offset 5, 1 to 255 bytes.
    uint8_t server[5 + 256] = {0x53, 0x77, 0x02, 0x00, 0x00};
    std::memset(server + 5, 'h', 256);
    const auto m = decode_chan_message({server, 5 + 255});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->port, 631);
    EXPECT_EQ(m->server, std::string(255, 'h'));
    EXPECT_FALSE(decode_chan_message({server, 5 + 256}));
    EXPECT_TRUE(decode_chan_message({server, 6}));
    EXPECT_FALSE(decode_chan_message({server, 5}));
    EXPECT_FALSE(decode_chan_message({server, 4}));
    // Port 65535 is the last; 0, 65536 and a negative one cannot be.
    const struct {
        uint8_t bytes[4];
        bool ok;
    } ports[] = {{{0xff, 0xff, 0x00, 0x00}, true},
                 {{0x00, 0x00, 0x01, 0x00}, false},
                 {{0x00, 0x00, 0x00, 0x00}, false},
                 {{0xff, 0xff, 0xff, 0xff}, false}};
    for (const auto &p : ports) {
        std::memcpy(server + 1, p.bytes, 4);
        EXPECT_EQ(bool(decode_chan_message({server, 10})), p.ok);
    }
    server[1] = 0x77, server[2] = 0x02, server[3] = 0, server[4] = 0;
    server[7] = ' ';
    EXPECT_FALSE(decode_chan_message({server, 10})) << "a blank in the name";
}

TEST(MessageHeader, RoundTripAtOffsets)
{
    uint8_t raw[MSG_HEADER_SIZE];
    encode_header({11, -1, 0xA1B2C3D4, 0x01020304}, raw);
    EXPECT_EQ(get_u32(raw), 11u);
    // The status is a single signed byte, which puts the length at offset 5 and the request id at
    // 9, neither aligned to 4.
    EXPECT_EQ(static_cast<int8_t>(raw[4]), -1);
    EXPECT_EQ(get_u32(raw + 5), 0xA1B2C3D4u);
    EXPECT_EQ(get_u32(raw + 9), 0x01020304u);
    msg_header h = decode_header(raw);
    EXPECT_EQ(h.cmd, 11u);
    EXPECT_EQ(h.status, -1);
    EXPECT_EQ(h.length, 0xA1B2C3D4u);
    EXPECT_EQ(h.req_id, 0x01020304u);
}

} // namespace
