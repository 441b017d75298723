// The client protocol's records as bytes.
#include "net-records.h"

#include "log.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <cstring>

// Turns protocol records into bytes and reads field lists back at fixed offsets. A message goes
// out as send_header first, then the announced number of payload bytes, written by the caller. A
// received list should pass net_fields_check before net_field_find, which reports a damaged list
// and an absent tag alike as null. add_printer_info only appends, so several records can share one
// buffer.
int send_header(bufferevent *bev, uint32_t cmd, int8_t status, uint32_t length, uint32_t req_id)
{
    uint8_t head[MSG_HEADER_SIZE];
    encode_header({cmd, status, length, req_id}, head);
    if (bufferevent_write(bev, head, sizeof head) != 0) {
        LOGE("unable to send");
        return -1;
    }
    return 0;
}

int net_fields_check(std::span<const uint8_t> list)
{
    if (list.size() < 4)
        return -1;
    uint64_t remaining = get_u32(list.data());
    if (remaining > list.size() - 4)
        return -1;
    const uint8_t *pos = list.data() + 4;
    while (remaining != 0) {
        if (remaining < field_at::head_size)
            return -1;
        // Summed in 64 bits: a len of 0xFFFFFFFF gives 4294967301 and is refused, where 32 bits
        // would wrap to 5.
        uint64_t size = field_at::head_size + uint64_t{get_u32(pos + field_at::len)};
        if (size > remaining)
            return -1;
        pos += size;
        remaining -= size;
    }
    return 0;
}

const uint8_t *net_field_find(std::span<const uint8_t> list, uint16_t tag)
{
    if (list.size() < 4)
        return nullptr;
    uint64_t remaining = std::min<uint64_t>(get_u32(list.data()), list.size() - 4);
    const uint8_t *pos = list.data() + 4;
    while (remaining >= field_at::head_size) {
        uint64_t size = field_at::head_size + uint64_t{get_u32(pos + field_at::len)};
        if (size > remaining)
            return nullptr;
        if (get_u16(pos + field_at::tag) == tag)
            return pos;
        pos += size;
        remaining -= size;
    }
    return nullptr;
}

int add_printer_info(evbuffer *buffer, uint32_t id, const char *name, int is_default,
                     const uint8_t *caps, int32_t caps_len)
{
    size_t count = std::strlen(name) + 1;
    if (count > MAX_NAME_COUNT) {
        LOGE("too long");
        return -1;
    }
    if (caps_len < 0 || (caps_len > 0 && !caps)) {
        LOGE("unable to add");
        return -1;
    }
    auto n = static_cast<uint32_t>(count);
    auto c = static_cast<uint32_t>(caps_len);
    namespace at = printer_info_at;
    uint8_t head[at::name] = {};
    put_u32(head + at::id, id);
    head[at::is_default] = is_default ? 1 : 0;
    // The 17 is two 6-byte field heads, the 4-byte count and the pad byte. For the name "abc" (n
    // is 4) and 10 caps bytes this gives 31, and the record takes 9 + 31 = 40 bytes.
    put_u32(head + at::body_len, n + c + 17);
    put_u16(head + at::name_field + field_at::tag, TAG_NAME);
    put_u32(head + at::name_field + field_at::len, n + 5);
    put_u32(head + at::count, n);
    // Byte 0 stays zero as the pad that ends the name field, which is why that field's len is n +
    // 5; the caps head starts at 1.
    uint8_t middle[1 + field_at::head_size] = {};
    put_u16(middle + 1 + field_at::tag, TAG_CAPS);
    put_u32(middle + 1 + field_at::len, c);
    if (evbuffer_add(buffer, head, sizeof head) != 0 || evbuffer_add(buffer, name, count) != 0 ||
        evbuffer_add(buffer, middle, sizeof middle) != 0 ||
        (c > 0 && evbuffer_add(buffer, caps, c) != 0)) {
        LOGE("unable to add");
        return -1;
    }
    return 0;
}
