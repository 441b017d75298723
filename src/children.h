// The daemon's record of its client processes: whose they are, how many
// each user has, the CUPS jobs each has open; and the channel over which a
// client process asks for and reports those jobs. A job that a client
// process leaves open when it ends, however it ends, is cancelled by the
// daemon, again later while the scheduler cannot be reached.
#pragma once

#include <sys/types.h>

// Daemon side.

/// Whether one more client process of `uid` is within the bounds; logs
/// once when a bound bites.
bool children_admit(uid_t uid);
/// Records a new client process and the daemon's end of its channel
/// (owned from here on); -1 when it has none.
void children_add(pid_t pid, uid_t uid, int channel);
/// A client process has ended: its channel is read to the end, and the
/// jobs it left open are cancelled.
void children_reaped(pid_t pid);
/// Client processes recorded, of one user and in all.
unsigned children_of(uid_t uid);
unsigned children_total();

// Client-process side.

/// The client process's end of its channel; -1 for none (then every job
/// is allowed and nothing is reported).
void child_set_channel(int channel);
/// Asks the daemon for room for one more open job of this user; false
/// when the user's bound is reached (or the daemon does not answer).
bool child_may_open_job();
/// Reports a CUPS job made after a grant, or the grant unused.
void child_job_opened(int cups_job_id);
void child_grant_unused();
/// Reports a CUPS job that needs nothing more: printed, or cancelled.
void child_job_closed(int cups_job_id);
