// The daemon's records of its client processes: whose each is, the jobs it
// has open and the memory it has been granted, read from and answered on
// its channel.
#pragma once

#include "channel.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>

/// Reads the records a daemon before this one left, cancels what processes
/// that have ended left open, and listens for the channels of those still
/// serving, on `inherited_channel` when the service manager holds that
/// socket (else -1: bound here). Call once, before accepting.
void records_init(int inherited_channel);
/// Stops listening for channels (in the daemon at its end).
void records_close();
/// Whether one more client process of `uid` is within the bounds; logs
/// once when a bound bites.
bool records_admit(uid_t uid);
/// Records a new client process and the daemon's end of its channel
/// (owned from here on); -1 when it has none.
void records_add(pid_t pid, const peer_identity &who, int channel);
/// A client process has ended: its channel is read to the end, and the
/// jobs it left open are cancelled.
void records_reaped(pid_t pid);
/// Descriptors the daemon holds for each client process.
constexpr unsigned DESCRIPTORS_PER_CHILD = 2;
/// The start time of process `pid` (clock ticks after boot), which tells
/// it from a later process given the same pid; nothing when it cannot be
/// read.
std::optional<uint64_t> process_start_time(pid_t pid);
/// Forgets every record without acting on it (in a client process, which
/// has nothing to do with the others).
void records_forget();
