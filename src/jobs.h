// Print jobs of a client process: start-doc, pages and end-doc into one CUPS
// job each, and job control. Each command answers how the job stands; the
// caller tells the client.
#pragma once

#include "job-owner.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct dev;


/// How a job ended: the status (STATUS_*) its job-completed message
/// carries, and its id in CUPS (0 when CUPS made none).
struct job_end {
    int8_t status = 0;
    int cups_job_id = 0;
};
/// How a job stands after a command: how it ended, once it has ended with
/// a job-completed message due; nothing while it is open, or when it ended
/// without one (cancelled by its client, or no such job).
using job_answer = std::optional<job_end>;

/// Whether the client has sent a cancel of the job behind the page being
/// converted; asked while a long page is converted.
using cancel_check = std::function<bool()>;

/// Starts job `key` of `owner` on a printer: a CUPS job with options from
/// the job settings of the start-doc payload and a PostScript document.
job_answer doc_start(job_owner owner, uint32_t printer_id, uint32_t key, const char *title,
                     const uint8_t *settings);
/// Decodes one page image and writes it into the job's document; the job
/// is finished when its announced total is reached. A null `data` is a
/// page that could not be taken in.
job_answer doc_page(job_owner owner, uint32_t key, const uint8_t *data, uint32_t length,
                    const cancel_check &cancelled);
/// Sets the page total, finishing the job when that many pages are in.
job_answer doc_end(job_owner owner, uint32_t key, uint32_t total);
void jod_cancel(job_owner owner, uint32_t key);
void jod_hold(job_owner owner, uint32_t key);
void jod_release(job_owner owner, uint32_t key);
/// Cancels and drops every open job of `owner`, without answers.
void job_remove_all(job_owner owner);

/// True while a job of this process is open (its document not ended).
bool jobs_open();

/// A job that ended because its printer left the registry, for its owner
/// to be told.
struct ended_job {
    job_owner owner;
    uint32_t key = 0;
    job_end end;
};
/// The jobs of a printer leaving the registry went with its queue in
/// CUPS: each ends, and is returned for its owner to be told.
std::vector<ended_job> jobs_printer_gone(dev *d);
