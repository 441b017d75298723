// Print jobs of a client process: one CUPS job per client job, from
// start-doc to its end, and job control.
#include "jobs.h"

#include "cups-jobs.h"
#include "cups-writer.h"
#include "held-jobs.h"
#include "job-lines.h"
#include "devs.h"
#include "handles.h"
#include "image.h"
#include "bounds.h"
#include "log.h"
#include "page.h"
#include "retry.h"
#include "scheduler.h"
#include "windows.h"
#include "wire.h"

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// One print job, identified by its connection and the client's key.
struct job {
    std::unique_ptr<job> next;
    std::unique_ptr<job> *prev = nullptr;
    dev *printer = nullptr;
    job_owner client{};
    uint32_t key = 0;
    std::string title;
    uint32_t pages_done = 0;
    uint32_t pages_total = 0;
    int cups_job_id = 0;
    cups_options options;
    // Settings the printer does not take, as "name=value" words.
    std::string dropped;
    // Where its pages are painted: the job's paper and orientation; and how.
    ps_page_area area;
    page_format format = page_format::hex;
    // The PostScript language level its printer's driver declares (0: none).
    int language_level = 0;
    // Held by its client, and not released yet. The hold reaches CUPS once
    // the document is complete: CUPS holds a job whose document is still
    // arriving by itself, and one released there before it has its
    // document is aborted for having none.
    bool held = false;
    // Its cancel could not reach the scheduler and is tried again later:
    // the job is not closed.
    bool cancel_deferred = false;
    // Complete, and kept held after its record goes.
    bool stays_held = false;
    // The job's own connection, which carries its document.
    http_ptr http;
    // Why it failed: the image's numbers, CUPS's own words.
    std::string reason;
    // How its line tells an end other than the status's own words (a job
    // accepted by CUPS on a queue that is stopped waits there).
    const char *outcome = nullptr;
};

namespace {

// The open jobs of this process, oldest first.
owning_list<job> job_list;

// Keys of jobs that have ended, most recent last, so that what a client
// still sends for them is no error of its own; bounded.
std::vector<std::pair<job_owner, uint32_t>> ended_keys;
constexpr size_t ENDED_KEYS_KEPT = 64;

void remember_ended(job_owner client, uint32_t key)
{
    if (ended_keys.size() >= ENDED_KEYS_KEPT)
        ended_keys.erase(ended_keys.begin());
    ended_keys.emplace_back(client, key);
}

void forget_ended(job_owner client, uint32_t key)
{
    std::erase(ended_keys, std::pair{client, key});
}

bool has_ended(job_owner client, uint32_t key)
{
    return std::find(ended_keys.begin(), ended_keys.end(), std::pair{client, key}) !=
           ended_keys.end();
}

// A command for a job that is not (or no longer) open, logged as the
// command's own `function`.
void no_such_job(job_owner client, uint32_t key, const char *function)
{
    if (has_ended(client, key))
        log_msg(plgr, LEVEL_DEBUG, "jobs", __LINE__, function, "job %u has ended", key);
    else
        log_msg(plgr, LEVEL_ERROR, "jobs", __LINE__, function, "unable to find job");
}

job_facts facts_of(const job &j)
{
    const char *printer = dev_name(j.printer);
    return {cups_job_name(printer, j.cups_job_id), printer, options_text(j.options),
            j.dropped.empty() ? "none" : j.dropped, j.key, j.pages_done};
}

void log_job_outcome(const job &j, int level, const char *outcome)
{
    log_outcome(facts_of(j), level, outcome, j.reason);
}

} // namespace

namespace {

job *find_job(job_owner client, uint32_t key)
{
    for (job *j = job_list.first.get(); j; j = j->next.get())
        if (j->client == client && j->key == key)
            return j;
    return nullptr;
}

void free_job(std::unique_ptr<job> j)
{
    j.reset();
}

// Unlinks a job and releases it; a CUPS job that needs nothing more is
// reported closed.
void drop_job(job *j)
{
    if (j->cups_job_id > 0 && !j->cancel_deferred && !j->stays_held)
        report_job_closed(j->cups_job_id);
    free_job(job_list.unlink(j));
}

// Cancels the CUPS side of a job. A document still streaming is abandoned
// with its connection first; the cancel goes over a fresh one.
void cancel_cups_job(job *j)
{
    j->http.reset();
    if (j->cups_job_id > 0 && !cancel_or_defer(j->cups_job_id))
        j->cancel_deferred = true;
}

// Cancels a job at its client's word (or its connection's end) and drops
// it; the client is not told.
void cancel_and_drop(job *j, const char *why)
{
    cancel_cups_job(j);
    log_job_outcome(*j, LEVEL_INFO, why);
    remember_ended(j->client, j->key);
    drop_job(j);
}

// Drops a job that has ended; its client is to be told `status`.
job_answer end_job(job *j, int8_t status)
{
    const job_end end{status, j->cups_job_id};
    if (!j->stays_held)
        log_job_outcome(*j, outcome_level(status), j->outcome ? j->outcome : outcome_text(status));
    remember_ended(j->client, j->key);
    drop_job(j);
    return end;
}

// A job that failed here, for `reason`: its CUPS side is cancelled, so that
// nothing of it prints, and the client is told.
job_answer fail_job(job *j, int8_t status, std::string reason)
{
    j->reason = std::move(reason);
    cancel_cups_job(j);
    return end_job(j, status);
}

// A job whose scheduler gave no answer within the time-out fails at once:
// its client is told now, and its cancel is left to the later tries, which
// do not hold up the session with another wait on a scheduler that is not
// answering.
job_answer fail_job_unanswered(job *j, std::string reason)
{
    j->reason = std::move(reason) + " (no answer from CUPS within " + std::to_string(limits().cups_timeout) +
                " s)";
    j->http.reset();
    if (j->cups_job_id > 0) {
        defer_cancel(j->cups_job_id);
        j->cancel_deferred = true;
    }
    return end_job(j, STATUS_JOB_FAILED);
}

// The PostScript language level a queue's driver declares (its PPD's
// *LanguageLevel), 0 where it has no PPD or says none; asked once per
// queue by a client process.
int queue_language_level(const char *queue)
{
    static std::map<std::string, int> levels;
    if (auto it = levels.find(queue); it != levels.end())
        return it->second;
    http_t *http = scheduler();
    char path[] = "/tmp/zozerode-ppd-XXXXXX";
    const int fd = http ? mkstemp(path) : -1;
    if (fd < 0)
        return 0;
    unlink(path);
    int level = 0;
    // An instance has the PPD of its queue.
    const std::string name(queue, std::strcspn(queue, "/"));
    const std::string resource = "/printers/" + name + ".ppd";
    if (cupsGetFd(http, resource.c_str(), fd) == HTTP_STATUS_OK && lseek(fd, 0, SEEK_SET) == 0) {
        if (std::FILE *f = fdopen(dup(fd), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "*LanguageLevel: \"%d\"", &level) == 1)
                    break;
            std::fclose(f);
        }
    }
    close(fd);
    levels[queue] = level;
    return level;
}

const char *job_uri(const job *j)
{
    return job_uri_of(j->cups_job_id);
}

int cups_job_state(const job *j, std::string *why = nullptr, bool *silent = nullptr)
{
    return cups_job_state_at(job_uri(j), why, silent);
}

job_answer job_finish_and_free(job *j)
{
    const std::string trailer = ps_document_trailer(j->pages_done);
    http_status_t written = cupsWriteRequestData(j->http.get(), trailer.data(), trailer.size());
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i: %s", static_cast<int>(written), cupsLastErrorString());
        if (waited_out(httpError(j->http.get())))
            return fail_job_unanswered(j, "the document's end not written to CUPS");
        return fail_job(j, STATUS_JOB_FAILED, std::string("the document's end not written to CUPS: ") +
                                                  cupsLastErrorString());
    }
    // The document's last bytes go only to a scheduler that answers: one
    // that has stopped would take the whole document once it goes on,
    // and print a job its session was told had failed. Cut off before its
    // end, the document is never complete there.
    if (httpFlushWrite(j->http.get()) < 0) {
        LOGE("unable to write: %s", std::strerror(httpError(j->http.get())));
        if (waited_out(httpError(j->http.get())))
            return fail_job_unanswered(j, "the document's end not written to CUPS");
        return fail_job(j, STATUS_JOB_FAILED, std::string("the document's end not written to CUPS: ") +
                                                  std::strerror(httpError(j->http.get())));
    }
    if (scheduler_silent())
        return fail_job_unanswered(j, "the document's end not written to CUPS");
    // A queue that is stopped keeps the job: it is told as waiting there,
    // with CUPS's words for why, never as printed. Asked before the
    // document is complete: then CUPS starts the job, and answers nothing
    // else meanwhile.
    std::string stopped_why;
    http_t *shared = scheduler();
    const bool stopped = shared && scheduler_queue_stopped(shared, dev_name(j->printer), stopped_why);
    // A job its client holds is held in CUPS before its document is
    // complete there, so that it never starts meanwhile. One CUPS would not
    // hold fails, cancelled: it must not print unattended, nor be told as
    // accepted.
    if (j->held && !job_ipp_request(j->cups_job_id, IPP_OP_HOLD_JOB))
        return fail_job(j, STATUS_JOB_FAILED, std::string("CUPS did not hold the job: ") + cupsLastErrorString());
    // The document's answer, kept: it tells the job's state (what the
    // library's own finishing call throws away).
    const std::string resource = std::string("/printers/") + dev_dest(j->printer)->name;
    const ipp_ptr answer(cupsGetResponse(j->http.get(), resource.c_str()));
    const ipp_status_t status = cupsLastError();
    // A reply that never came (the scheduler's time-out, a connection
    // lost) leaves the status of the last request: the connection's error
    // tells. Errors that only meant "try again" are none.
    const int http_error = httpError(j->http.get());
    const bool lost = http_error == ETIMEDOUT || http_error == EPIPE || http_error == ECONNRESET ||
                      http_error == ENOTCONN;
    if (status != IPP_STATUS_OK || lost) {
        const std::string error = lost ? std::strerror(http_error) : cupsLastErrorString();
        LOGE("unable to finish: %i: %s", static_cast<int>(status), error.c_str());
        if (waited_out(http_error))
            return fail_job_unanswered(j, "CUPS did not take the document");
        return fail_job(j, STATUS_JOB_FAILED, "CUPS did not take the document: " + error);
    }
    j->http.reset();
    std::string why;
    // A job CUPS cancelled or aborted meanwhile (or whose state the answer
    // lacks) is asked after, for CUPS's words too.
    ipp_attribute_t *state = ippFindAttribute(answer.get(), "job-state", IPP_TAG_ENUM);
    const int answered = state ? ippGetInteger(state, 0) : 0;
    if ((answered == 0 || ended_in_cups(answered)) && ended_in_cups(cups_job_state(j, &why))) {
        LOGW("job_id %i was cancelled or aborted in CUPS", j->cups_job_id);
        j->reason = why;
        return end_job(j, STATUS_JOB_CANCELED);
    }
    if (stopped) {
        j->outcome = "queued (accepted by CUPS; the printer is stopped)";
        j->reason = stopped_why;
    }
    // Still held by its client: it can be released (or cancelled) until
    // the connection ends, and its line waits for that.
    if (j->held) {
        held_keep(j->client, j->key, j->cups_job_id, facts_of(*j));
        j->stays_held = true;
        LOGD("job_id %i complete, held in CUPS", j->cups_job_id);
    }
    LOGD("succeeded");
    return end_job(j, STATUS_OK);
}

} // namespace

bool jobs_open()
{
    return job_list.first != nullptr;
}

std::vector<ended_job> jobs_printer_gone(dev *d)
{
    std::vector<ended_job> ended;
    for (;;) {
        job *j = job_list.first.get();
        while (j && j->printer != d)
            j = j->next.get();
        if (!j)
            return ended;
        const job_owner owner = j->client;
        const uint32_t key = j->key;
        j->reason = "its queue left CUPS";
        ended.push_back({owner, key, *end_job(j, STATUS_JOB_CANCELED)});
    }
}

job_answer doc_start(job_owner client, uint32_t printer_id, uint32_t key, const char *title,
                     const uint8_t *settings)
{
    if (find_job(client, key)) {
        LOGE("the same id");
        return std::nullopt;
    }
    forget_ended(client, key);
    dev *d = find_dev(printer_id);
    if (!d) {
        LOGW("unable to find printer");
        LOGE("printer %u (no CUPS job): job %u of %s (uid %u), %s", printer_id, key, cupsUser(),
             static_cast<unsigned>(getuid()), outcome_text(STATUS_NO_PRINTER));
        remember_ended(client, key);
        return job_end{STATUS_NO_PRINTER, 0};
    }
    std::unique_ptr<job> j;
    try {
        j = std::make_unique<job>();
        j->title = title;
    } catch (const std::bad_alloc &) {
        LOGE("no free memory");
        remember_ended(client, key);
        return job_end{STATUS_JOB_FAILED, 0};
    }
    j->printer = d;
    j->client = client;
    j->key = key;
    bool granted = false;
    // A job that could not be opened in CUPS ends here, for `reason`.
    auto refuse = [&](bool cancel, std::string reason) {
        j->reason = std::move(reason);
        if (cancel)
            cancel_cups_job(j.get());
        else if (granted)
            report_grant_unused();
        if (j->cups_job_id > 0 && !j->cancel_deferred)
            report_job_closed(j->cups_job_id);
        log_job_outcome(*j, LEVEL_ERROR, outcome_text(STATUS_JOB_FAILED));
        remember_ended(client, key);
        return job_answer(job_end{STATUS_JOB_FAILED, j->cups_job_id});
    };
    // Each open job holds a connection to the scheduler, which serves only
    // so many: a connection, and a user, may hold only so many jobs.
    unsigned open_here = 0;
    for (const job *o = job_list.first.get(); o; o = o->next.get())
        open_here += o->client == client;
    if (open_here >= limits().jobs_per_connection) {
        return refuse(false, "the service's bound: " + std::to_string(open_here) +
                                 " jobs open on the connection");
    }
    if (!report_may_open_job())
        return refuse(false, "the service's bound: the user has " +
                                 std::to_string(limits().jobs_per_user) + " jobs open");
    granted = true;
    // A job asked of a scheduler that has stopped would be made once it
    // answers again, with nobody here to know its id: none is asked then
    // (nor anything else that would wait on it).
    const std::string unanswered = "no answer from CUPS within " + std::to_string(limits().cups_timeout) + " s";
    if (scheduler_silent()) {
        LOGE("unable to create: %s", unanswered.c_str());
        return refuse(false, unanswered);
    }
    // The printer's information, fetched now where the scan did not need it.
    if (!dev_dinfo(d))
        return refuse(false, std::string("CUPS did not tell the printer's information: ") +
                                 cupsLastErrorString());
    if (job_settings_to_options(dev_dest(d), dev_dinfo(d), settings, dev_caps(d),
                                &j->options.options, &j->options.count, &j->dropped) != 0) {
        LOGE("unable to create options");
        return refuse(false, "the service's fault: unable to create options");
    }
    int paper_width = 0, paper_length = 0;
    job_paper_size(dev_dest(d), dev_dinfo(d), j->options.count, j->options.options,
                   &paper_width, &paper_length);
    j->area = page_area_of_paper(paper_width, paper_length, job_is_landscape(settings));
    j->format = page_format_in_use();
    // A printer whose driver speaks only PostScript Level 1 takes no
    // filters: its pages go in as hex. One that takes Level 3 gets decoded
    // rows Flate-compressed.
    if (j->format != page_format::hex) {
        j->language_level = queue_language_level(dev_name(d));
        if (j->language_level == 1)
            j->format = page_format::hex;
    }
    j->http = scheduler_connect();
    if (!j->http) {
        LOGE("unable to connect: %s", cupsLastErrorString());
        return refuse(false, std::string("CUPS unreachable at ") + cupsServer() + ": " +
                                 cupsLastErrorString());
    }
    ipp_status_t status =
        cupsCreateDestJob(j->http.get(), dev_dest(d), dev_dinfo(d), &j->cups_job_id,
                          j->title.c_str(), j->options.count, j->options.options);
    // A job that CUPS made, whatever it answered, is known to the daemon
    // and cancelled when it is refused here.
    if (j->cups_job_id > 0) {
        report_job_opened(j->cups_job_id);
        granted = false;
    }
    if (status != IPP_STATUS_OK) {
        // A request that got no answer leaves the library's words empty.
        const std::string why =
            waited_out(httpError(j->http.get())) ? unanswered : std::string(cupsLastErrorString());
        LOGE("unable to create: %i: %s", static_cast<int>(status), why.c_str());
        return refuse(j->cups_job_id > 0, why);
    }
    http_status_t started = cupsStartDestDocument(
        j->http.get(), dev_dest(d), dev_dinfo(d), j->cups_job_id, j->title.c_str(),
        CUPS_FORMAT_POSTSCRIPT, j->options.count, j->options.options, 1);
    if (started != HTTP_STATUS_CONTINUE) {
        LOGE("unable to start: %i: %s", static_cast<int>(started), cupsLastErrorString());
        return refuse(true, cupsLastErrorString());
    }
    const std::string_view header = ps_document_header();
    http_status_t written = cupsWriteRequestData(j->http.get(), header.data(), header.size());
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i: %s", static_cast<int>(written), cupsLastErrorString());
        return refuse(true, cupsLastErrorString());
    }
    LOGD("job_id %i: %d x %d points%s", j->cups_job_id, j->area.width, j->area.length,
         j->area.landscape ? ", landscape" : "");
    job_list.append(std::move(j));
    return std::nullopt;
}

job_answer doc_page(job_owner client, uint32_t key, const uint8_t *data, uint32_t length,
                    const cancel_check &cancelled)
{
    job *j = find_job(client, key);
    if (!j) {
        no_such_job(client, key, __func__);
        return std::nullopt;
    }
    ++j->pages_done;
    // A job cancelled in CUPS while its pages arrive gets no more of them;
    // one whose scheduler does not answer fails now.
    bool silent = false;
    if (std::string why; ended_in_cups(cups_job_state(j, &why, &silent))) {
        LOGW("job_id %i was cancelled or aborted in CUPS: page %u not converted", j->cups_job_id,
             j->pages_done);
        j->reason = why;
        return end_job(j, STATUS_JOB_CANCELED);
    }
    if (silent) {
        LOGE("job_id %i: no answer from CUPS: page %u not converted", j->cups_job_id, j->pages_done);
        return fail_job_unanswered(j, "page " + std::to_string(j->pages_done) + " not converted");
    }
    const std::string page = "page " + std::to_string(j->pages_done);
    // A page whose message the memory left to the user could not hold.
    if (!data)
        return budget_last_refusal() == budget_refusal::all
                   ? fail_job(j, STATUS_JOB_FAILED, page + ": the service's memory is held by other pages printing now")
                   : fail_job(j, STATUS_PAGE_TOO_LARGE, page + ": more than the memory left to its user");
    const bool last = j->pages_total != 0 && j->pages_done >= j->pages_total;
    LOGD("job_id %i, page %i/%i %i", j->cups_job_id, static_cast<int>(j->pages_done),
         static_cast<int>(j->pages_total), last ? 1 : 0);

    // The page goes into CUPS as it is converted; one that turns out
    // damaged part way fails its job, which is then cancelled in CUPS, so
    // nothing half-written prints.
    cups_sink sink(j->http.get(), cancelled);
    const std::string comment = ps_page_comment(j->pages_done);
    const page_result result =
        sink.write(comment.data(), comment.size())
            ? write_ps_page({data, length}, j->area, j->format, sink, j->language_level)
            : page_result::write_failed;
    // Everything handed to CUPS is written before anything else is asked of it.
    const bool written = sink.finish();
    switch (written || result != page_result::ok ? result : page_result::write_failed) {
    case page_result::ok:
        break;
    case page_result::bad_image: {
        LOGE("unable to convert");
        const image_fault fault = last_image_fault();
        const int8_t status = fault.kind == image_fault_kind::too_large ? STATUS_PAGE_TOO_LARGE
                              : fault.kind == image_fault_kind::busy    ? STATUS_JOB_FAILED
                                                                        : STATUS_BAD_PAGE;
        return fail_job(j, status, page + ": " + fault.text);
    }
    case page_result::stopped:
        // As a cancel: the client is not told.
        LOGI("job %u: page %u stopped, the job cancelled by the client", key, j->pages_done);
        cancel_and_drop(j, "cancelled by the client");
        return std::nullopt;
    case page_result::no_memory:
        LOGE("unable to generate");
        return budget_last_refusal() == budget_refusal::all
                   ? fail_job(j, STATUS_JOB_FAILED, page + ": the service's memory is held by other pages printing now")
                   : fail_job(j, STATUS_PAGE_TOO_LARGE, page + ": no memory left to convert it");
    case page_result::write_failed:
        LOGE("unable to write: %i: %s", static_cast<int>(sink.status()), sink.error().c_str());
        if (sink.timed_out())
            return fail_job_unanswered(j, page + " not written to CUPS");
        return fail_job(j, STATUS_JOB_FAILED, page + " not written to CUPS: " + sink.error());
    }
    return last ? job_finish_and_free(j) : std::nullopt;
}

job_answer doc_end(job_owner client, uint32_t key, uint32_t total)
{
    job *j = find_job(client, key);
    if (!j) {
        no_such_job(client, key, __func__);
        return std::nullopt;
    }
    j->pages_total = total;
    return j->pages_done >= total ? job_finish_and_free(j) : std::nullopt;
}

void jod_cancel(job_owner client, uint32_t key)
{
    job *j = find_job(client, key);
    if (!j) {
        if (!held_cancel(client, key))
            no_such_job(client, key, __func__);
        return;
    }
    cancel_and_drop(j, "cancelled by the client");
}

void jod_hold(job_owner client, uint32_t key)
{
    job *j = find_job(client, key);
    if (!j) {
        if (!held_exists(client, key))
            no_such_job(client, key, __func__);
        return;
    }
    // CUPS holds a job whose document is still arriving by itself; the
    // client's hold is sent with the document's end.
    j->held = true;
    LOGD("job_id %i held: held in CUPS once its document is complete", j->cups_job_id);
}

void jod_release(job_owner client, uint32_t key)
{
    job *j = find_job(client, key);
    if (j) {
        // Not held in CUPS yet: the hold is simply dropped.
        j->held = false;
        LOGD("job_id %i released before its document is complete", j->cups_job_id);
        return;
    }
    if (!held_release(client, key))
        no_such_job(client, key, __func__);
}

void job_remove_all(job_owner client)
{
    for (job *j = job_list.first.get(); j;) {
        job *next = j->next.get();
        if (j->client == client)
            cancel_and_drop(j, "cancelled: the connection ended");
        j = next;
    }
    held_end_all(client);
    std::erase_if(ended_keys, [client](const auto &e) { return e.first == client; });
}
