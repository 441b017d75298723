// Connections to the CUPS scheduler on which every request and every write
// gives up after the scheduler time-out, so that a scheduler that stops
// answering fails what waits for it instead of holding it for ever.
#pragma once

#include <cerrno>

#include "handles.h"

/// True when an IPP status means success (the successful-ok range): the
/// request was done, whatever it ignored or substituted.
inline bool ipp_succeeded(ipp_status_t status)
{
    return status >= IPP_STATUS_OK && static_cast<int>(status) <= 0x00FF;
}

/// A new connection to the server of the default connection.
http_ptr scheduler_connect();
/// The calling thread's connection for short requests, made again after a
/// failure; null when the scheduler cannot be reached.
http_t *scheduler();
/// Closes the process's connection (and the library's own) while nothing
/// needs the scheduler: the next request opens one again.
void scheduler_let_go();

#include <string>

/// A job's URI on the server of the default connection.
std::string scheduler_job_uri(int cups_job_id);

/// A job's state in CUPS (IPP_JSTATE_*) asked over `http`, and what CUPS
/// says of it in `why` when given: its state reasons and the printer's
/// message of it; 0 when CUPS did not tell.
int scheduler_job_state(http_t *http, const std::string &uri, std::string *why = nullptr);
/// Why the scheduler of the default connection cannot be reached, in the
/// system's words for a connect to it within `timeout_ms` ("No such file
/// or directory", "Connection refused", "Connection timed out"); empty
/// when a connection can be made.
std::string scheduler_unreachable_reason(int timeout_ms);
/// True when CUPS says the queue (of a "queue" or "queue/instance" name)
/// is stopped: jobs wait in it and none prints. What CUPS says of it
/// (its printer's message, its state reasons) in `why`.
bool scheduler_queue_stopped(http_t *http, const std::string &printer, std::string &why);
/// True for the error of a connection to the scheduler whose read or
/// write waited out the time-out (the library's own, or the socket's).
inline bool waited_out(int error)
{
    return error == ETIMEDOUT || error == EAGAIN || error == EWOULDBLOCK;
}
/// True when the scheduler gives no answer within the time-out to a small
/// request on the process's connection (which one that cannot be made is
/// not: its failure is the caller's to tell). Asked before work that CUPS
/// would go on with on its own once it answers again, so that none is
/// started on a scheduler that has stopped.
bool scheduler_silent();

/// How a cancel went.
enum class cancel_outcome {
    cancelled,   // cancelled: CUPS confirmed it
    ended,       // it had ended by itself, or CUPS has no such job: nothing to cancel
    refused,     // the scheduler answered with an error: nothing to retry
    unreachable, // the scheduler did not answer: to be tried again
    not_theirs,  // the job is not the asking user's: left alone
};
/// Cancels a CUPS job by its id over the calling thread's connection; the
/// scheduler's words for a failure in `error`.
cancel_outcome scheduler_cancel_job(int cups_job_id, std::string &error);
/// Cancels a CUPS job by its id when the scheduler names `user` as its
/// owner (job-originating-user-name), as the calling process's user; the
/// owner the scheduler gave in `owner`.
cancel_outcome scheduler_cancel_job_of(int cups_job_id, const std::string &user, std::string &owner,
                                       std::string &error);
