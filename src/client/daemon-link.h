// A client process's link to the daemon: room for jobs and memory asked
// for, the CUPS jobs it opens and closes and the scheduler it prints on
// reported, over the channel whose records channel.h lays out.
#pragma once

#include "handles.h"

#include <cstdint>
#include <optional>

/// The client process's end of its channel; -1 for none (then every job
/// and all memory are allowed and nothing is reported).
void link_set_channel(int channel);
/// Watches the channel, so that a daemon that has gone is noticed and the
/// channel reattached to the next one; reports the scheduler in use.
void link_watch_channel();
/// Asks the daemon for room for one more open job of this user; false
/// when the user's bound is reached (or the daemon does not answer).
bool link_may_open_job();
/// Reports a CUPS job made after a grant, or the grant unused.
void link_job_opened(int cups_job_id);
void link_grant_unused();
/// Reports a CUPS job that needs nothing more: printed, or cancelled.
void link_job_closed(int cups_job_id);
/// Asks the daemon for `bytes` more of the user's memory budget; false
/// when the budget (the user's or all users') would be exceeded.
bool link_memory_reserve(uint64_t bytes);
/// Gives back memory reserved before.
void link_memory_release(uint64_t bytes);
/// Asks the daemon which generation of its printer reading is current
/// now (its printer reader has looked for printer events since): the
/// generation (0 when none is), or nothing when no answer came in
/// `timeout_ms`.
std::optional<uint64_t> link_sync_reading(int timeout_ms);
/// Each new reading the daemon tells of goes to `take` (set once), from
/// the event loop: its bytes in a sealed memory file, and its generation.
void link_set_reading_taker(void (*take)(unique_fd file, uint64_t generation));
