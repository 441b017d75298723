// The one line of a job's end: who printed what where, how it went and
// why, led by the job's name in CUPS.
#pragma once

#include "handles.h"

#include <cstdint>
#include <string>

/// How a job ended, in the words of its line, and the line's level.
const char *outcome_text(int8_t status);
int outcome_level(int8_t status);
/// A job's options as "name=value" words ("none" without any).
std::string options_text(const cups_options &o);
/// What CUPS calls a job: its queue and its id ("office-mono-30").
std::string cups_job_name(const char *printer, int cups_job_id);

// What a job's line says of it after its name and before its outcome.
struct job_facts {
    std::string name, printer, options, dropped;
    uint32_t key = 0, pages = 0;
};

/// Logs the line at `level`.
void log_outcome(const job_facts &f, int level, const char *outcome, const std::string &reason);
