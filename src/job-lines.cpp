// The one line of a job's end.
#include "job-lines.h"

#include "log.h"
#include "wire.h"

#include <cups/cups.h>
#include <unistd.h>

#include <cstring>
#include <string>

// How a job ended, in the words of its log line. Pages the client sent
// wrong are told apart from what failed in CUPS or in the service, whose
// reasons say which.
const char *outcome_text(int8_t status)
{
    switch (status) {
    case STATUS_OK: return "printed (accepted by CUPS)";
    case STATUS_NO_PRINTER: return "failed: no such printer";
    case STATUS_BAD_PAGE: return "refused, a bad page from the client";
    case STATUS_PAGE_TOO_LARGE: return "refused, a page larger than the service prints";
    case STATUS_JOB_FAILED: return "failed";
    case STATUS_JOB_CANCELED: return "cancelled or aborted in CUPS";
    default: return "ended";
    }
}

// The level of a job's line: a failure is logged at the service's default
// level, a job that CUPS ended as a warning, the rest as information.
int outcome_level(int8_t status)
{
    switch (status) {
    case STATUS_OK: return LEVEL_INFO;
    case STATUS_JOB_CANCELED: return LEVEL_WARNING;
    default: return LEVEL_ERROR;
    }
}

std::string options_text(const cups_options &o)
{
    std::string out;
    for (int i = 0; i < o.count; ++i) {
        if (!out.empty())
            out += ' ';
        out += o.options[i].name;
        out += '=';
        out += o.options[i].value;
    }
    return out.empty() ? "none" : out;
}

// What CUPS calls a job: its queue and its id ("office-mono-30").
std::string cups_job_name(const char *printer, int cups_job_id)
{
    const std::string queue(printer, std::strcspn(printer, "/"));
    return cups_job_id > 0 ? queue + "-" + std::to_string(cups_job_id) : queue + " (no CUPS job)";
}


// The one line of a job's end, led by its name in CUPS: who printed what
// where, how it went and why.
void log_outcome(const job_facts &f, int level, const char *outcome, const std::string &reason)
{
    LOG_AT(level, "%s: job %u of %s (uid %u) on '%s', %u page%s, %s%s%s; options %s; unsupported %s",
           f.name.c_str(), f.key, cupsUser(), static_cast<unsigned>(getuid()), f.printer.c_str(),
           f.pages, f.pages == 1 ? "" : "s", outcome, reason.empty() ? "" : ": ",
           log_escaped(reason).c_str(), f.options.c_str(), f.dropped.c_str());
}
