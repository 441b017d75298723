// Connections to the CUPS scheduler on which every request and every write
// gives up after the scheduler time-out, so that a scheduler that stops
// answering fails what waits for it instead of holding it for ever.
#pragma once

#include "handles.h"

/// A new connection to the server of the default connection.
http_ptr scheduler_connect();
/// The calling thread's connection for short requests, made again after a
/// failure; null when the scheduler cannot be reached.
http_t *scheduler();

#include <string>

/// A job's URI on the server of the default connection.
std::string scheduler_job_uri(int cups_job_id);

/// How a cancel went.
enum class cancel_outcome {
    cancelled,   // cancelled, or it had ended by itself
    refused,     // the scheduler answered with an error: nothing to retry
    unreachable, // the scheduler did not answer: to be tried again
};
/// Cancels a CUPS job by its id over a connection of its own; the
/// scheduler's words for a failure in `error`.
cancel_outcome scheduler_cancel_job(int cups_job_id, std::string &error);
