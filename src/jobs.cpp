// Print jobs of a client process: one CUPS job per client job, from
// start-doc to its end, and job control.
#include "jobs.h"

#include "client/daemon-link.h"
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

// Page text into a job's document, handed to CUPS by a thread of its own,
// so that a page's next text is made while CUPS takes in the last. The
// connection is the writer's alone until `finish`.
class cups_sink final : public page_sink {
public:
    cups_sink(http_t *http, const cancel_check &cancelled) : http_(http), cancelled_(cancelled) {}
    ~cups_sink() override { finish(); }
    cups_sink(const cups_sink &) = delete;
    cups_sink &operator=(const cups_sink &) = delete;

    bool write(const char *data, size_t length) override
    {
        // A short page is written before a thread would have started.
        if (!started_ && direct_bytes_ < MAX_QUEUED_BYTES) {
            direct_bytes_ += length;
            return write_now(data, length);
        }
        if (!started_) {
            started_ = true;
            try {
                writer_ = std::thread([this] { write_queued(); });
            } catch (const std::system_error &) {
                // Then written here, one piece after another.
            }
        }
        if (!writer_.joinable())
            return write_now(data, length);
        std::unique_lock<std::mutex> hold(mutex_);
        room_.wait(hold, [&] { return failed_ || queued_bytes_ < MAX_QUEUED_BYTES; });
        if (failed_)
            return false;
        try {
            queue_.emplace_back(data, data + length);
        } catch (const std::bad_alloc &) {
            return false;
        }
        queued_bytes_ += length;
        work_.notify_one();
        return true;
    }
    // A cancel of the job sent while its page is converted stops the page.
    bool stop_requested() override { return cancelled_ && cancelled_(); }
    // Waits until what was handed over is written: false when a write failed.
    bool finish()
    {
        if (writer_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                done_ = true;
            }
            work_.notify_one();
            writer_.join();
        }
        return !failed_;
    }
    // The status of the write that failed, or of the last, and CUPS's words.
    http_status_t status() const { return status_; }
    const std::string &error() const { return error_; }
    // The write that failed waited out the time-out.
    bool timed_out() const { return timed_out_; }

private:
    static constexpr size_t MAX_QUEUED_BYTES = 4 * PS_CHUNK_BYTES;

    bool write_now(const char *data, size_t length)
    {
        status_ = cupsWriteRequestData(http_, data, length);
        if (status_ != HTTP_STATUS_CONTINUE) {
            failed_ = true;
            // The library has words for a failed request, not always for a
            // failed write (and none at all on a thread that made none).
            const char *said = cupsLastErrorString();
            const int error = httpError(http_);
            timed_out_ = waited_out(error);
            error_ = said && *said ? said : std::strerror(error ? error : EIO);
        }
        return !failed_;
    }
    void write_queued()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            work_.wait(hold, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            std::vector<char> piece = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            // CUPS's words are kept by the library per thread: taken here.
            const bool ok = failed_ || write_now(piece.data(), piece.size());
            hold.lock();
            queued_bytes_ -= piece.size();
            if (!ok) {
                queue_.clear();
                queued_bytes_ = 0;
            }
            room_.notify_one();
        }
    }

    http_t *http_;
    const cancel_check &cancelled_;
    bool started_ = false;
    size_t direct_bytes_ = 0;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::vector<char>> queue_;
    size_t queued_bytes_ = 0;
    bool done_ = false;
    // Set by the writer under the lock, or by this thread without one.
    std::atomic<bool> failed_{false};
    http_status_t status_ = HTTP_STATUS_CONTINUE;
    std::string error_;
    bool timed_out_ = false;
};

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

// What a job's line says of it after its name and before its outcome.
struct job_facts {
    std::string name, printer, options, dropped;
    uint32_t key = 0, pages = 0;
};

job_facts facts_of(const job &j)
{
    const char *printer = dev_name(j.printer);
    return {cups_job_name(printer, j.cups_job_id), printer, options_text(j.options),
            j.dropped.empty() ? "none" : j.dropped, j.key, j.pages_done};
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

void log_job_outcome(const job &j, int level, const char *outcome)
{
    log_outcome(facts_of(j), level, outcome, j.reason);
}

} // namespace

namespace {

char job_uri_buffer[1024];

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

// Unlinks a job and releases it; a CUPS job that needs nothing more is
// reported closed.
void drop_job(job *j)
{
    if (j->cups_job_id > 0 && !j->cancel_deferred && !j->stays_held)
        child_job_closed(j->cups_job_id);
    free_job(job_list.unlink(j));
}

// Cancels a CUPS job by its id: true once it is cancelled or has ended by
// itself, false when the scheduler could not be reached.
bool cancel_job_id(int cups_job_id)
{
    std::string error;
    const cancel_outcome outcome = scheduler_cancel_job(cups_job_id, error);
    if (outcome != cancel_outcome::cancelled && outcome != cancel_outcome::ended)
        LOGE("unable to cancel job_id %i: %s", cups_job_id, error.c_str());
    return outcome != cancel_outcome::unreachable;
}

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
            child_job_closed(id);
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

void defer_cancel(int cups_job_id)
{
    deferred_cancels.push_back(cups_job_id);
    if (cancel_retry.schedule() < 0)
        LOGE("unable to try the cancel of job_id %i again", cups_job_id);
}

// Cancels a CUPS job now, or later when the scheduler cannot be reached:
// true when it needs nothing more already.
bool cancel_or_defer(int cups_job_id)
{
    if (cancel_job_id(cups_job_id))
        return true;
    defer_cancel(cups_job_id);
    return false;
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

const char *job_uri(const job *j)
{
    return job_uri_of(j->cups_job_id);
}

// A job's state in CUPS, and what CUPS says of it in `why`; 0 when CUPS
// could not tell.
// A job's state in CUPS; 0 when CUPS did not tell, and then in `silent`
// whether the scheduler gave no answer within the time-out.
int cups_job_state_at(const char *uri, std::string *why, bool *silent = nullptr)
{
    http_t *http = uri ? scheduler() : nullptr;
    const int state = http ? scheduler_job_state(http, uri, why) : 0;
    if (silent)
        *silent = http && state == 0 && waited_out(httpError(http));
    return state;
}

int cups_job_state_of(int cups_job_id, std::string *why = nullptr)
{
    return cups_job_state_at(job_uri_of(cups_job_id), why);
}

int cups_job_state(const job *j, std::string *why = nullptr, bool *silent = nullptr)
{
    return cups_job_state_at(job_uri(j), why, silent);
}

// Cancelled by someone else (an operator, the removal of its queue) or
// aborted by the scheduler.
bool ended_in_cups(int state)
{
    return state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED;
}

// Asks the scheduler to hold or release a CUPS job; false when it did not.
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
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        LOGE("unable to do request: %d: %s", static_cast<int>(operation), cupsLastErrorString());
        return false;
    }
    return true;
}

std::vector<held_job>::iterator find_held(job_owner client, uint32_t key)
{
    return std::find_if(held_jobs.begin(), held_jobs.end(),
                        [&](const held_job &h) { return h.client == client && h.key == key; });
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
    // A job its client holds is held in CUPS before its document is
    // complete there, so that it never starts meanwhile. One CUPS would not
    // hold fails, cancelled: it must not print unattended, nor be told as
    // accepted.
    if (j->held && !job_ipp_request(j->cups_job_id, IPP_OP_HOLD_JOB))
        return fail_job(j, STATUS_JOB_FAILED, std::string("CUPS did not hold the job: ") + cupsLastErrorString());
    ipp_status_t status =
        cupsFinishDestDocument(j->http.get(), dev_dest(j->printer), dev_dinfo(j->printer));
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
    bool silent = false;
    if (ended_in_cups(cups_job_state(j, &why, &silent))) {
        LOGW("job_id %i was cancelled or aborted in CUPS", j->cups_job_id);
        j->reason = why;
        return end_job(j, STATUS_JOB_CANCELED);
    }
    // A queue that is stopped keeps the job: it is told as waiting there,
    // with CUPS's words for why, never as printed.
    if (http_t *http = silent ? nullptr : scheduler();
        http && scheduler_queue_stopped(http, dev_name(j->printer), why)) {
        j->outcome = "queued (accepted by CUPS; the printer is stopped)";
        j->reason = why;
    }
    // Still held by its client: it can be released (or cancelled) until
    // the connection ends, and its line waits for that.
    if (j->held) {
        held_jobs.push_back({j->client, j->key, j->cups_job_id, facts_of(*j)});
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
            child_grant_unused();
        if (j->cups_job_id > 0 && !j->cancel_deferred)
            child_job_closed(j->cups_job_id);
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
    if (!child_may_open_job())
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
        child_job_opened(j->cups_job_id);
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

namespace {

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
    child_job_closed(id);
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
        child_job_closed(id);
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

void jod_cancel(job_owner client, uint32_t key)
{
    job *j = find_job(client, key);
    if (!j) {
        if (auto h = find_held(client, key); h != held_jobs.end()) {
            cancel_held(h, true, "cancelled by the client");
            return;
        }
        no_such_job(client, key, __func__);
        return;
    }
    cancel_and_drop(j, "cancelled by the client");
}

void jod_hold(job_owner client, uint32_t key)
{
    job *j = find_job(client, key);
    if (!j) {
        if (find_held(client, key) == held_jobs.end())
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
    auto h = find_held(client, key);
    if (h == held_jobs.end()) {
        no_such_job(client, key, __func__);
        return;
    }
    if (hold_ended_in_cups(h, true))
        return;
    if (job_ipp_request(h->cups_job_id, IPP_OP_RELEASE_JOB)) {
        end_hold(h, LEVEL_INFO, "printed (released by the client)", "");
        return;
    }
    // A release CUPS refused leaves the job held, and releasable again; one
    // that did not reach it is tried again until it does.
    if (const int error = httpError(scheduler()); !scheduler() || waited_out(error) || error == EPIPE ||
                                                  error == ECONNRESET || error == ECONNREFUSED) {
        h->releasing = true;
        if (release_retry.schedule() < 0)
            LOGE("unable to try the release of job_id %i again", h->cups_job_id);
    }
}

void job_remove_all(job_owner client)
{
    for (job *j = job_list.first.get(); j;) {
        job *next = j->next.get();
        if (j->client == client)
            cancel_and_drop(j, "cancelled: the connection ended");
        j = next;
    }
    for (auto h = held_jobs.begin(); h != held_jobs.end();) {
        if (h->client == client) {
            cancel_held(h, false, "cancelled: the connection ended while it was held");
            h = held_jobs.begin();
        } else {
            ++h;
        }
    }
    std::erase_if(ended_keys, [client](const auto &e) { return e.first == client; });
}
