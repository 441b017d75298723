// Bounds and time-outs of the service.
#include "bounds.h"

// Holds the process-wide limits and the memory budget, passing reserve and release calls on to
// whatever functions were installed last.
service_limits &limits()
{
    static service_limits in_force;
    return in_force;
}

namespace {
memory_budget budget;
budget_refusal last_refusal = budget_refusal::none;
} // namespace

void set_memory_budget(memory_budget b)
{
    budget = b;
}

namespace {
job_reports reports;
} // namespace

void set_job_reports(job_reports r)
{
    reports = r;
}

bool report_may_open_job()
{
    return !reports.may_open || reports.may_open();
}

void report_job_opened(int cups_job_id)
{
    if (reports.opened)
        reports.opened(cups_job_id);
}

void report_grant_unused()
{
    if (reports.grant_unused)
        reports.grant_unused();
}

void report_job_closed(int cups_job_id)
{
    if (reports.closed)
        reports.closed(cups_job_id);
}

bool budget_reserve(uint64_t bytes)
{
    if (!budget.reserve)
        return true;
    // A grant leaves the last refusal as it was: a message refused earlier
    // is still told by its refusal when its page is reached.
    const budget_refusal before = last_refusal;
    last_refusal = budget_refusal::none;
    if (budget.reserve(bytes)) {
        last_refusal = before;
        return true;
    }
    if (last_refusal == budget_refusal::none)
        last_refusal = budget_refusal::user;
    return false;
}

budget_refusal budget_last_refusal()
{
    return last_refusal;
}

void budget_note_refusal(budget_refusal who)
{
    last_refusal = who;
}

void budget_release(uint64_t bytes)
{
    if (budget.release)
        budget.release(bytes);
}
