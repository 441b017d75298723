// What the protocol, the capability records and the print jobs share:
// integers at explicit byte offsets in host order, and the statuses that
// message headers carry.
#pragma once

#include <cstdint>
#include <cstring>

// Host-order integers at any offset.
inline uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t get_u16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void put_u16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Header statuses. The job-completed message (CMD_JOB_CTL with code
// JOB_CTL_COMPLETED) carries how its job ended: STATUS_OK when CUPS took the
// whole document and the job was neither cancelled nor aborted there when
// it was finished (it may still be held), else one of the failures below.
enum : int8_t {
    STATUS_OK = 0,
    STATUS_NO_FLAGS = 4,     // handshake: the flags lack bit 0
    STATUS_BAD_VERSION = 5,  // handshake: another protocol version
    STATUS_NO_PRINTER = 6,   // no printer has the identifier
    STATUS_BAD_PAGE = 7,     // a page is damaged or is no JPEG or TIFF image
    STATUS_JOB_FAILED = 8,   // CUPS refused or failed the job (create, start, write, finish)
    STATUS_JOB_CANCELED = 9, // the job was cancelled or aborted in CUPS, or its queue removed
    STATUS_PAGE_TOO_LARGE = 10, // a page is larger than the service decodes
};
