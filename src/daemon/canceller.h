// Jobs that a client process left open when it ended, however it ended,
// cancelled as that process's user, on the scheduler that process used,
// and only when CUPS says the job is that user's; again later while the
// scheduler cannot be reached.
#pragma once

#include "record-files.h"

#include <sys/types.h>

#include <set>

/// Sets of one user pending at once, the age (from the record's `left`)
/// after which a set is given up, and helpers running at once.
constexpr size_t LEFTOVER_SETS_PER_USER = 32;
constexpr int64_t LEFTOVER_MAX_AGE_SECONDS = 86400;
constexpr unsigned LEFTOVER_HELPERS = 4;

/// Cancels the jobs an ended client process left open; its record goes
/// once none is left, or once the set is given up: past the user's bound
/// of sets (the oldest goes), or past the age bound.
void cancel_left_jobs(client_record left);
/// Stops every cancel under way, without waiting (in a client process,
/// which has nothing to do with them).
void canceller_forget();
