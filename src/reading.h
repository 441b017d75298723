// A reading of the scheduler's printers, made once for every client
// process: the queues as the scheduler lists them (with the times their
// configurations last changed), and the destinations with their capability
// records as a scan with no user's own options gives them.
//
// Encoded for the hand-over from the process that reads to the daemon and
// from the daemon to its client processes, integers in host byte order:
//
//   0  u32 magic      READING_MAGIC
//   4  i32 port       the scheduler's port
//   8  i32 encryption the scheduler's encryption setting
//   12 i32 listed_at  the scheduler's clock when it listed the queues
//   16 u32 queues     number of listed queues
//   20 u32 entries    number of destinations
//   24                end of the fixed header
//
// then the scheduler's name (a string), the listed queues (i32 printer
// type, i32 configuration time, the name) and the destinations (u8 default
// flag, the name, u8 1 and the instance or u8 0, u32 number of options and
// that many name and value strings, the capability record as a string).
// A string is a u32 length and that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr uint32_t READING_MAGIC = 0x3144525a; // "ZRD1" in memory on little-endian hosts
namespace reading_at {
constexpr size_t magic = 0, port = 4, encryption = 8, listed_at = 12, queues = 16, entries = 20, size = 24;
static_assert(entries + 4 == size);
} // namespace reading_at
/// A reading is never larger than this, nor are its counts or strings.
constexpr size_t READING_MAX = size_t{64} << 20;
constexpr uint32_t READING_MAX_QUEUES = 100000;
constexpr uint32_t READING_MAX_OPTIONS = 4096;

/// One queue as the scheduler lists it.
struct listed_queue {
    std::string name;
    int32_t type = 0;
    int32_t config_time = 0;
    bool operator==(const listed_queue &) const = default;
};

/// The scheduler's queues (not those merely found on the network), in the
/// order it lists them, and its clock at the time.
struct queue_listing {
    std::vector<listed_queue> queues;
    int32_t listed_at = 0;
};

/// One destination of a reading.
struct reading_dest {
    std::string name;
    std::optional<std::string> instance;
    bool is_default = false;
    std::vector<std::pair<std::string, std::string>> options; // sorted by name
    std::string caps;
};

/// Which scheduler a reading is of.
struct scheduler_id {
    std::string server;
    int32_t port = 0;
    int32_t encryption = 0;
    bool operator==(const scheduler_id &) const = default;
};

struct printer_reading {
    scheduler_id scheduler;
    queue_listing listing;
    std::vector<reading_dest> dests;
};

/// The scheduler of the calling process's default connection.
scheduler_id current_scheduler();
/// Lists the queues of that scheduler in one request; nothing when it
/// could not be asked (its error is CUPS's last error).
std::optional<queue_listing> list_queues();
/// True when `now` shows no queue added, removed or changed since
/// `then`, and no change of `then` may have been too close to its listing
/// for the times to tell (a change in the very second of the listing).
bool listing_unchanged(const queue_listing &then, const queue_listing &now);

std::string encode_reading(const printer_reading &r);
/// Nothing for bytes that are not a whole, well-formed reading.
std::optional<printer_reading> decode_reading(std::string_view bytes);
