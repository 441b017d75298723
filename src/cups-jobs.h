// A CUPS job asked about and acted on by its id: its URI, its state, a
// hold or a release, and its cancel, tried again later while the scheduler
// cannot be reached.
#pragma once

#include <cups/cups.h>

#include <string>

/// The job's URI on this process's scheduler (in a buffer of its own, kept
/// until the next call); null when it does not fit.
const char *job_uri_of(int cups_job_id);
/// A job's state in CUPS, and what CUPS says of it in `why`; 0 when CUPS
/// did not tell, and then in `silent` whether the scheduler gave no answer
/// within the time-out.
int cups_job_state_at(const char *uri, std::string *why, bool *silent = nullptr);
int cups_job_state_of(int cups_job_id, std::string *why = nullptr);
/// Cancelled by someone else (an operator, the removal of its queue) or
/// aborted by the scheduler.
bool ended_in_cups(int state);
/// Asks the scheduler to hold or release a CUPS job; false when it did not.
bool job_ipp_request(int cups_job_id, ipp_op_t operation);
/// Cancels a CUPS job: true once it is cancelled or has ended by itself,
/// false when the scheduler could not be reached.
bool cancel_job_id(int cups_job_id);
/// The cancel tried again with growing pauses until it reaches the
/// scheduler (or the process ends, when the daemon takes it).
void defer_cancel(int cups_job_id);
/// Cancels now, or later when the scheduler cannot be reached: true when
/// the job needs nothing more already.
bool cancel_or_defer(int cups_job_id);
