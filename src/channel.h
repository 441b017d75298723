// What the daemon and a client process exchange: who the client process
// serves, handed over at the fork, and the records of the channel over
// which it asks the daemon for room and reports its jobs.
//
// Channel records: one SOCK_SEQPACKET datagram each, integers in host byte
// order, at these byte offsets:
//
//   0  u8  kind    CHAN_*
//   1  u32 job     CUPS job id (CHAN_OPENED, CHAN_CLOSED), port (CHAN_SERVER)
//   5  u64 amount  bytes (CHAN_MEM_ASK, CHAN_MEM_FREE, CHAN_MEM_HELD),
//                  a reading's generation (CHAN_SYNCED)
//   13             end of the fixed record
//
// CHAN_SERVER carries behind the 5 bytes of kind and port the scheduler's
// name or socket path, 1 to 255 printable bytes without a NUL. Client to
// daemon: ASK (room for one more job?), OPENED, UNUSED (the room granted
// was not used), CLOSED (the job needs nothing more), MEM_ASK, MEM_FREE,
// SERVER (the scheduler this process prints on), RESET (a reattached
// process forgets what it reported before and reports it again: its
// SERVER, each job OPENED, its memory MEM_HELD), SYNC (which reading of the
// printers is current now?). Daemon to client: YES, NO, the answers to ASK
// and MEM_ASK, in order; SYNCED, the answer to SYNC, once the printer
// reader has looked for printer events after it was asked: the generation
// of the reading that is current (0: none, or none known to be current).
// READING, unasked: the printer reader made a new reading; its generation
// in amount, its encoded bytes in a sealed memory file passed along with
// the record (SCM_RIGHTS).
//
// A client process that outlives its daemon reattaches its channel to the
// next one on the SEQPACKET path socket "children" in the runtime folder,
// which only root can create.
#pragma once

#include "handles.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Who is at the other end of an accepted connection, as the daemon
/// checked it: the peer's ids and groups and the name of its account.
struct peer_identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name, home;
};

enum : uint8_t {
    CHAN_ASK = 'A',
    CHAN_OPENED = 'O',
    CHAN_UNUSED = 'R',
    CHAN_CLOSED = 'C',
    CHAN_MEM_ASK = 'M',
    CHAN_MEM_FREE = 'F',
    CHAN_MEM_HELD = 'H',
    CHAN_SERVER = 'S',
    CHAN_RESET = 'Z',
    CHAN_SYNC = 'Q',
    CHAN_SYNCED = 'G',
    CHAN_READING = 'P',
    CHAN_YES = 'Y',
    CHAN_NO = 'N',
};
/// The amount of a CHAN_NO answering CHAN_MEM_ASK: which budget refused.
enum : uint64_t { CHAN_NO_USER = 1, CHAN_NO_ALL = 2 };
namespace chan_at {
constexpr size_t kind = 0, job = 1, amount = 5, size = 13;
// CHAN_SERVER: the port where fixed records have their job, then the name.
constexpr size_t port = 1, server = 5, server_max = 255;
static_assert(job + 4 == amount && amount + 8 == size && port + 4 == server);
} // namespace chan_at

/// One fixed channel record, decoded.
struct chan_record {
    uint8_t kind = 0;
    int32_t job = 0;
    uint64_t amount = 0;
};

void encode_chan_record(const chan_record &r, uint8_t out[chan_at::size]);
/// A fixed record of exactly chan_at::size bytes; nothing for another length.
std::optional<chan_record> decode_chan_record(std::span<const uint8_t> in);

/// What a client process may send the daemon, decoded: a fixed record of
/// a kind a client process sends, or a CHAN_SERVER record.
struct chan_message {
    uint8_t kind = 0;
    int32_t job = 0;       // CHAN_OPENED, CHAN_CLOSED
    uint64_t amount = 0;   // CHAN_MEM_ASK, CHAN_MEM_FREE, CHAN_MEM_HELD
    int32_t port = 0;      // CHAN_SERVER
    std::string server;    // CHAN_SERVER
};
/// The record in `in`, each kind at its exact length, the server record's
/// name one that server_name_ok takes and its port 1 to 65535; nothing for
/// any other bytes (an unknown kind, a kind only the daemon sends, a
/// length one short or long).
std::optional<chan_message> decode_chan_message(std::span<const uint8_t> in);

/// Sends one fixed record without waiting; false when it did not go.
bool send_chan_record(int fd, uint8_t kind, int32_t job, uint64_t amount = 0);
/// A memory file holding `bytes`, sealed so that none it is passed to may
/// change it; no descriptor when one could not be made.
unique_fd sealed_memory_file(std::string_view bytes);
/// A fixed record sent with the descriptor `passed` along (SCM_RIGHTS).
bool send_chan_record_with(int fd, uint8_t kind, uint64_t amount, int passed);
/// Takes one datagram off the channel (`flags` for recvmsg) as a fixed
/// record, and the descriptor passed along with a CHAN_READING, if any,
/// into `passed` (any other passed is closed). Nothing for a datagram of
/// another length; errno then tells (0 at the end of the stream).
std::optional<chan_record> recv_chan_record(int fd, int flags, int &passed);
/// A CHAN_SERVER record for `server` and `port` into `out` (room for
/// chan_at::server + chan_at::server_max bytes); its length, 0 when the
/// name cannot be sent.
size_t encode_server_record(std::string_view server, int32_t port, uint8_t *out);

/// A scheduler name as a client process may report it: printable, no
/// blanks, so that it is kept in a record line as it is.
bool server_name_ok(std::string_view name);

/// The service's runtime folder: the service manager's RUNTIME_DIRECTORY
/// (its first entry), or /run/zozerode. Only root may create entries in
/// it; others may pass through it to the reattach socket.
const std::string &runtime_dir();
/// The address of the socket client processes reattach to: the path
/// socket "children" in the runtime folder; nothing when the path does
/// not fit an address.
struct channel_endpoint {
    sockaddr_un addr{};
    socklen_t length = 0;
};
std::optional<channel_endpoint> channel_address();
