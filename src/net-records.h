// The client protocol's records: messages and their headers, tagged
// fields and printer_info records, as bytes.
//
// Every message is a 13-byte header followed by `length` payload bytes.
// Integers are in host byte order and records are packed; they are encoded
// and decoded at the explicit byte offsets below, never by overlaying a
// native struct.
//
//   msg_header (13 bytes)
//     0  u32 cmd       command code (CMD_*)
//     4  i8  status    0, or a status code (STATUS_*) in a reply
//     5  u32 length    payload bytes that follow
//     9  u32 req_id    echoed in replies to CMD_PRINTER_LIST and CMD_QUERY_SURFACE;
//                      0 in every other message, but CUPS's job id in the
//                      job-completed message for a client whose handshake
//                      set HANDSHAKE_JOB_IDS
//
//   tagged field: 0 u16 tag, 2 u32 len, 6 value (len bytes)
//   field_list:   u32 total, then tagged fields taking exactly total bytes
//
//   handshake (40 bytes)
//     0  u32 proto_version  PROTO_VERSION
//     4  32  version_text   NUL-terminated, zero-filled
//     36 u32 flags          bit 0 must be set by the client; bit 1
//                           (HANDSHAKE_JOB_IDS) asks for CUPS's job ids
//
//   printer_info (26 + count + caps length bytes)
//     0  u32 id
//     4  u8  is_default
//     5  u32 body_len       17 + count + caps length
//     9  field head         TAG_NAME, len = count + 5
//     15 u32 count          name length with its NUL (at most 65535)
//     19 name and NUL (count bytes), then one 0 byte
//     20+count field head   TAG_CAPS, len = caps length
//     26+count caps blob
#pragma once

#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

struct bufferevent;

// The protocol's version, checked in the handshake. Bump it whenever a
// record or message of this header changes its layout or meaning: a client
// built against the old layout must be refused, not misread.
constexpr uint32_t PROTO_VERSION = 0x00010700;
constexpr const char *PROGRAM_VERSION = "2.0.1.4";
/// Handshake flags of the client: bit 0 must be set; HANDSHAKE_JOB_IDS asks
/// for CUPS's job id in the req_id of each job-completed message (else 0).
constexpr uint32_t HANDSHAKE_REQUIRED = 1, HANDSHAKE_JOB_IDS = 2;

enum : uint32_t {
    CMD_HANDSHAKE = 0,
    CMD_PRINTER_LIST = 1,
    CMD_PRINTER_PLUGGED = 3,
    CMD_PRINTER_UNPLUGGED = 4,
    CMD_START_DOC = 5,
    CMD_PAGE = 6,
    CMD_END_DOC = 7,
    CMD_JOB_CTL = 8,
    CMD_NOP = 9,
    CMD_QUERY_SURFACE = 11,
};

enum : uint16_t {
    TAG_NAME = 1,
    TAG_IMAGE = 3,
    TAG_CAPS = 4,
};

enum : uint32_t {
    JOB_CTL_COMPLETED = 0,
    JOB_CTL_CANCEL = 1,
    JOB_CTL_HOLD = 2,
    JOB_CTL_RELEASE = 3,
};


// Byte offsets of the wire records.
namespace msg_header_at {
constexpr size_t cmd = 0, status = 4, length = 5, req_id = 9, size = 13;
static_assert(req_id + 4 == size);
} // namespace msg_header_at

namespace field_at {
constexpr size_t tag = 0, len = 2, value = 6, head_size = 6;
static_assert(len + 4 == head_size);
} // namespace field_at

namespace handshake_at {
constexpr size_t proto_version = 0, version_text = 4, version_text_size = 32, flags = 36,
                 size = 40;
static_assert(version_text + version_text_size == flags && flags + 4 == size);
} // namespace handshake_at

namespace printer_info_at {
constexpr size_t id = 0, is_default = 4, body_len = 5, name_field = 9, count = 15, name = 19,
                 head_size = 9, fixed_size = 26;
static_assert(body_len + 4 == head_size && name_field + field_at::head_size == count &&
              count + 4 == name);
// Everything but the name and the caps: head, two field heads, count, pad byte.
static_assert(head_size + 2 * field_at::head_size + 4 + 1 == fixed_size);
} // namespace printer_info_at

constexpr size_t MSG_HEADER_SIZE = msg_header_at::size;
constexpr size_t HANDSHAKE_SIZE = handshake_at::size;
constexpr uint32_t MAX_NAME_COUNT = 65535;

// Minimum payload lengths of the client's commands.
constexpr uint32_t START_DOC_MIN = 66;
constexpr uint32_t START_DOC_FIELDS_AT = 62;
constexpr uint32_t PAGE_MIN = 12;
constexpr uint32_t PAGE_FIELDS_AT = 8;
constexpr uint32_t END_DOC_MIN = 8;
constexpr uint32_t JOB_CTL_MIN = 8;
constexpr uint32_t QUERY_SURFACE_MIN = 122;
constexpr uint32_t SURFACE_INFO_SIZE = 92;

struct msg_header {
    uint32_t cmd = 0;
    int8_t status = 0;
    uint32_t length = 0;
    uint32_t req_id = 0;
};

inline void encode_header(const msg_header &h, uint8_t out[MSG_HEADER_SIZE])
{
    put_u32(out + msg_header_at::cmd, h.cmd);
    std::memcpy(out + msg_header_at::status, &h.status, 1);
    put_u32(out + msg_header_at::length, h.length);
    put_u32(out + msg_header_at::req_id, h.req_id);
}

inline msg_header decode_header(const uint8_t *in)
{
    msg_header h;
    h.cmd = get_u32(in + msg_header_at::cmd);
    std::memcpy(&h.status, in + msg_header_at::status, 1);
    h.length = get_u32(in + msg_header_at::length);
    h.req_id = get_u32(in + msg_header_at::req_id);
    return h;
}

/// Writes a message header to the connection's output; 0, or -1 after logging.
int send_header(bufferevent *bev, uint32_t cmd, int8_t status, uint32_t length, uint32_t req_id);

/// 0 when the field_list at the start of `list` is well formed. `list` must
/// hold at least the 4-byte total and the `total` bytes behind it.
int net_fields_check(std::span<const uint8_t> list);
/// The head of the first field tagged `tag` of a checked field_list, or null.
const uint8_t *net_field_find(std::span<const uint8_t> list, uint16_t tag);
/// The value of a field found by net_field_find.
inline std::span<const uint8_t> net_field_value(const uint8_t *field)
{
    return {field + field_at::value, get_u32(field + field_at::len)};
}

struct evbuffer;
/// Appends one printer_info record; 0, or -1 (partial bytes may remain).
int add_printer_info(evbuffer *buffer, uint32_t id, const char *name, int is_default,
                     const uint8_t *caps, int32_t caps_len);
