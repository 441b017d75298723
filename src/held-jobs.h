// Jobs complete and held in CUPS at their client's word, kept releasable
// (and cancellable) until their connection ends; each one's line is logged
// when its hold ends.
#pragma once

#include "job-lines.h"
#include "job-owner.h"

#include <cstdint>

/// Keeps a job whose document went to CUPS held.
void held_keep(job_owner client, uint32_t key, int cups_job_id, job_facts facts);
bool held_exists(job_owner client, uint32_t key);
/// The client's cancel, or its release; false when it holds no such job.
bool held_cancel(job_owner client, uint32_t key);
bool held_release(job_owner client, uint32_t key);
/// The client's connection ended: its held jobs are cancelled, but for
/// those CUPS released or ended.
void held_end_all(job_owner client);
