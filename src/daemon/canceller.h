// Jobs that a client process left open when it ended, however it ended,
// cancelled as that process's user, on the scheduler that process used,
// and only when CUPS says the job is that user's; again later while the
// scheduler cannot be reached.
#pragma once

#include "record-files.h"

#include <sys/types.h>

#include <set>

/// Cancels the jobs `from` left open; its record goes once none is left.
void cancel_left_jobs(pid_t from, const owner &of, std::set<int> jobs);
/// Stops every cancel under way, without waiting (in a client process,
/// which has nothing to do with them).
void canceller_forget();
