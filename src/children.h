// The daemon's record of its client processes: whose they are, how many
// each user has, the CUPS jobs each has open, the memory each has been
// granted; and the channel over which a client process asks for and
// reports those. A job that a client process leaves open when it ends,
// however it ends, is cancelled as that process's user, on the scheduler
// that process used, and only when CUPS says the job is that user's; again
// later while the scheduler cannot be reached. The records are kept in
// files of their own, so that a daemon started again finds them: it
// cancels the jobs of processes that ended meanwhile and takes over those
// still serving, which reattach their channels to it.
//
// Channel records: one SOCK_SEQPACKET datagram each, integers in host byte
// order, at these byte offsets:
//
//   0  u8  kind    CHAN_*
//   1  u32 job     CUPS job id (CHAN_OPENED, CHAN_CLOSED), port (CHAN_SERVER)
//   5  u64 amount  bytes (CHAN_MEM_ASK, CHAN_MEM_FREE, CHAN_MEM_HELD)
//   13             end of the fixed record
//
// CHAN_SERVER carries behind the 5 bytes of kind and port the scheduler's
// name or socket path, 1 to 255 printable bytes without a NUL. Client to
// daemon: ASK (room for one more job?), OPENED, UNUSED (the room granted
// was not used), CLOSED (the job needs nothing more), MEM_ASK, MEM_FREE,
// SERVER (the scheduler this process prints on), RESET (a reattached
// process forgets what it reported before and reports it again: its
// SERVER, each job OPENED, its memory MEM_HELD). Daemon to client: YES, NO,
// the answers to ASK and MEM_ASK, in order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    CHAN_YES = 'Y',
    CHAN_NO = 'N',
};
namespace chan_at {
constexpr size_t kind = 0, job = 1, amount = 5, size = 13, server = 5, server_max = 255;
static_assert(job + 4 == amount && amount + 8 == size);
} // namespace chan_at

// Daemon side.

/// Who is at the other end of an accepted connection, as the daemon
/// checked it: the peer's ids and groups and the name of its account.
struct peer_identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name, home;
};

/// Reads the records a daemon before this one left, cancels what processes
/// that have ended left open, and listens for the channels of those still
/// serving. Call once, before accepting.
void children_init();
/// Stops listening for channels (in the daemon at its end).
void children_close();
/// Whether one more client process of `uid` is within the bounds; logs
/// once when a bound bites.
bool children_admit(uid_t uid);
/// Records a new client process and the daemon's end of its channel
/// (owned from here on); -1 when it has none.
void children_add(pid_t pid, const peer_identity &who, int channel);
/// A client process has ended: its channel is read to the end, and the
/// jobs it left open are cancelled.
void children_reaped(pid_t pid);
/// Client processes recorded, of one user and in all.
unsigned children_of(uid_t uid);
unsigned children_total();
/// Descriptors the daemon holds for each client process.
constexpr unsigned DESCRIPTORS_PER_CHILD = 2;

// Client-process side.

/// The client process's end of its channel; -1 for none (then every job
/// and all memory are allowed and nothing is reported). Forgets whatever
/// the daemon's records were.
void child_set_channel(int channel);
/// Watches the channel, so that a daemon that has gone is noticed and the
/// channel reattached to the next one; reports the scheduler in use.
void child_watch_channel();
/// Asks the daemon for room for one more open job of this user; false
/// when the user's bound is reached (or the daemon does not answer).
bool child_may_open_job();
/// Reports a CUPS job made after a grant, or the grant unused.
void child_job_opened(int cups_job_id);
void child_grant_unused();
/// Reports a CUPS job that needs nothing more: printed, or cancelled.
void child_job_closed(int cups_job_id);
/// Asks the daemon for `bytes` more of the user's memory budget; false
/// when the budget (the user's or all users') would be exceeded.
bool child_memory_reserve(uint64_t bytes);
/// Gives back memory reserved before.
void child_memory_release(uint64_t bytes);
