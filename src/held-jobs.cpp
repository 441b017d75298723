// Jobs complete and held in CUPS at their client's word.
#include "held-jobs.h"

#include "bounds.h"
#include "cups-jobs.h"
#include "log.h"
#include "retry.h"
#include "scheduler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// A job that was held and whose document is complete stays releasable
// until its connection ends; its line is logged when its hold ends.
struct held_job {
    job_owner client;
    uint32_t key;
    int cups_job_id;
    job_facts facts;
    // Its client released it, and the release has yet to reach CUPS.
    bool releasing = false;
};
std::vector<held_job> held_jobs;

void retry_releases();
retry_timer release_retry(2, 60, retry_releases);

std::vector<held_job>::iterator find_held(job_owner client, uint32_t key)
{
    return std::find_if(held_jobs.begin(), held_jobs.end(),
                        [&](const held_job &h) { return h.client == client && h.key == key; });
}

// How a held job whose document is complete stands in CUPS now: still
// held, released there (it prints or has printed), or cancelled or
// aborted there; nothing when CUPS could not tell.
enum class hold_state { held, released, ended, unknown };

hold_state held_state(int cups_job_id, std::string &why)
{
    const int state = cups_job_state_of(cups_job_id, &why);
    if (state == 0)
        return hold_state::unknown;
    if (ended_in_cups(state))
        return hold_state::ended;
    return state == IPP_JSTATE_HELD ? hold_state::held : hold_state::released;
}

// Ends the hold of a job: its one line, and the record goes.
void end_hold(std::vector<held_job>::iterator h, int level, const char *outcome, const std::string &why)
{
    const int id = h->cups_job_id;
    log_outcome(h->facts, level, outcome, why);
    held_jobs.erase(h);
    report_job_closed(id);
}

// Ends the hold of a job that CUPS ended, or released unless
// `released_counts` is false: true when it did.
bool hold_ended_in_cups(std::vector<held_job>::iterator h, bool released_counts)
{
    std::string reasons;
    switch (held_state(h->cups_job_id, reasons)) {
    case hold_state::ended:
        end_hold(h, LEVEL_WARNING, "cancelled or aborted in CUPS while held", reasons);
        return true;
    case hold_state::released:
        if (!released_counts)
            return false;
        end_hold(h, LEVEL_INFO, "printed (released in CUPS)", "");
        return true;
    case hold_state::held:
    case hold_state::unknown:
        break;
    }
    return false;
}

// Ends the hold of a job at its client's word (`by_client`) or at its
// connection's end: cancelled in CUPS unless CUPS ended it already, or
// released it (which only the client's own cancel overrides).
void cancel_held(std::vector<held_job>::iterator h, bool by_client, const char *why)
{
    if (hold_ended_in_cups(h, !by_client))
        return;
    const int id = h->cups_job_id;
    log_outcome(h->facts, LEVEL_INFO, why, "");
    held_jobs.erase(h);
    if (cancel_or_defer(id))
        report_job_closed(id);
}

// Releases that did not reach the scheduler, tried again with growing
// pauses: a job its client released prints once CUPS answers.
void retry_releases()
{
    bool left = false;
    for (auto h = held_jobs.begin(); h != held_jobs.end();) {
        if (!h->releasing) {
            ++h;
            continue;
        }
        std::string why;
        switch (held_state(h->cups_job_id, why)) {
        case hold_state::released:
            end_hold(h, LEVEL_INFO, "printed (released by the client)", "");
            h = held_jobs.begin();
            continue;
        case hold_state::ended:
            end_hold(h, LEVEL_WARNING, "cancelled or aborted in CUPS while held", why);
            h = held_jobs.begin();
            continue;
        case hold_state::held:
            if (job_ipp_request(h->cups_job_id, IPP_OP_RELEASE_JOB)) {
                LOGI("job_id %i released on a later try", h->cups_job_id);
                end_hold(h, LEVEL_INFO, "printed (released by the client)", "");
                h = held_jobs.begin();
                continue;
            }
            break;
        case hold_state::unknown:
            break;
        }
        left = true;
        ++h;
    }
    if (left)
        release_retry.schedule();
    else
        release_retry.succeeded();
}

} // namespace

void held_keep(job_owner client, uint32_t key, int cups_job_id, job_facts facts)
{
    held_jobs.push_back({client, key, cups_job_id, std::move(facts)});
}

bool held_exists(job_owner client, uint32_t key)
{
    return find_held(client, key) != held_jobs.end();
}

bool held_cancel(job_owner client, uint32_t key)
{
    auto h = find_held(client, key);
    if (h == held_jobs.end())
        return false;
    cancel_held(h, true, "cancelled by the client");
    return true;
}

bool held_release(job_owner client, uint32_t key)
{
    auto h = find_held(client, key);
    if (h == held_jobs.end())
        return false;
    if (hold_ended_in_cups(h, true))
        return true;
    if (job_ipp_request(h->cups_job_id, IPP_OP_RELEASE_JOB)) {
        end_hold(h, LEVEL_INFO, "printed (released by the client)", "");
        return true;
    }
    // A release CUPS refused leaves the job held, and releasable again; one
    // that did not reach it is tried again until it does.
    if (const int error = httpError(scheduler()); !scheduler() || waited_out(error) || error == EPIPE ||
                                                  error == ECONNRESET || error == ECONNREFUSED) {
        h->releasing = true;
        if (release_retry.schedule() < 0)
            LOGE("unable to try the release of job_id %i again", h->cups_job_id);
    }
    return true;
}

void held_end_all(job_owner client)
{
    for (auto h = held_jobs.begin(); h != held_jobs.end();) {
        if (h->client == client) {
            cancel_held(h, false, "cancelled: the connection ended while it was held");
            h = held_jobs.begin();
        } else {
            ++h;
        }
    }
}
