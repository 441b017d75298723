// A CUPS job asked about and acted on by its id.
#include "cups-jobs.h"

#include "bounds.h"
#include "handles.h"
#include "log.h"
#include "retry.h"
#include "scheduler.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

char job_uri_buffer[1024];

// Cancels that could not reach the scheduler, tried again with growing
// pauses until they do (or the process ends, when the daemon takes them).
std::vector<int> deferred_cancels;

void retry_cancels();
retry_timer cancel_retry(2, 60, retry_cancels);

void retry_cancels()
{
    std::vector<int> left;
    for (int id : deferred_cancels) {
        if (cancel_job_id(id)) {
            LOGI("job_id %i cancelled on a later try", id);
            report_job_closed(id);
        } else {
            left.push_back(id);
        }
    }
    deferred_cancels = std::move(left);
    if (deferred_cancels.empty())
        cancel_retry.succeeded();
    else
        cancel_retry.schedule();
}

} // namespace

const char *job_uri_of(int cups_job_id)
{
    const std::string uri = scheduler_job_uri(cups_job_id);
    if (uri.size() >= sizeof job_uri_buffer) {
        LOGE("unable to get printer uri");
        return nullptr;
    }
    std::memcpy(job_uri_buffer, uri.c_str(), uri.size() + 1);
    return job_uri_buffer;
}

// A job's state in CUPS; 0 when CUPS did not tell, and then in `silent`
// whether the scheduler gave no answer within the time-out.
int cups_job_state_at(const char *uri, std::string *why, bool *silent)
{
    http_t *http = uri ? scheduler() : nullptr;
    const int state = http ? scheduler_job_state(http, uri, why) : 0;
    if (silent)
        *silent = http && state == 0 && waited_out(httpError(http));
    return state;
}

int cups_job_state_of(int cups_job_id, std::string *why)
{
    return cups_job_state_at(job_uri_of(cups_job_id), why);
}

bool ended_in_cups(int state)
{
    return state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED;
}

bool job_ipp_request(int cups_job_id, ipp_op_t operation)
{
    const char *uri = job_uri_of(cups_job_id);
    if (!uri)
        return false;
    ipp_t *request = ippNewRequest(operation);
    if (!request) {
        LOGE("unable to create request");
        return false;
    }
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ipp_ptr response(cupsDoRequest(scheduler(), request, "/jobs/"));
    if (!response || !ipp_succeeded(cupsLastError())) {
        LOGE("unable to do request: %d: %s", static_cast<int>(operation), cupsLastErrorString());
        return false;
    }
    return true;
}

bool cancel_job_id(int cups_job_id)
{
    std::string error;
    const cancel_outcome outcome = scheduler_cancel_job(cups_job_id, error);
    if (outcome != cancel_outcome::cancelled && outcome != cancel_outcome::ended)
        LOGE("unable to cancel job_id %i: %s", cups_job_id, error.c_str());
    return outcome != cancel_outcome::unreachable;
}

void defer_cancel(int cups_job_id)
{
    deferred_cancels.push_back(cups_job_id);
    if (cancel_retry.schedule() < 0)
        LOGE("unable to try the cancel of job_id %i again", cups_job_id);
}

bool cancel_or_defer(int cups_job_id)
{
    if (cancel_job_id(cups_job_id))
        return true;
    defer_cancel(cups_job_id);
    return false;
}
