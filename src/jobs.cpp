// Print jobs of a client process: one CUPS job per client job, from
// start-doc to the job-completed message, job control and surface queries.
#include "jobs.h"

#include "devs.h"
#include "handles.h"
#include "log.h"
#include "page.h"
#include "windows.h"
#include "wire.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// One print job, identified by its connection and the client's key.
struct job {
    std::unique_ptr<job> next;
    std::unique_ptr<job> *prev = nullptr;
    dev *printer = nullptr;
    net_client *client = nullptr;
    uint32_t key = 0;
    std::string title;
    uint32_t pages_done = 0;
    uint32_t pages_total = 0;
    int cups_job_id = 0;
    cups_options options;
    // Where its pages are painted: the job's paper and orientation; and how.
    ps_page_area area;
    page_format format = page_format::hex;
    // A release that waits until the document is complete.
    bool release_pending = false;
    // The job's own connection, which carries its document.
    http_ptr http;
};

namespace {

// Page text into a job's document.
class cups_sink final : public page_sink {
public:
    explicit cups_sink(http_t *http) : http_(http) {}
    bool write(const char *data, size_t length) override
    {
        status_ = cupsWriteRequestData(http_, data, length);
        return status_ == HTTP_STATUS_CONTINUE;
    }
    // The status of the last write.
    http_status_t status() const { return status_; }

private:
    http_t *http_;
    http_status_t status_ = HTTP_STATUS_CONTINUE;
};

// The open jobs of this process, oldest first.
owning_list<job> job_list;

// Tells a client how its job ended; set by the protocol layer.
job_completed_fn completed = [](net_client *, uint32_t, int8_t) {};

} // namespace

namespace {

char job_uri_buffer[1024];

job *find_job(net_client *client, uint32_t key)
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

// Unlinks a job and releases it.
void drop_job(job *j)
{
    free_job(job_list.unlink(j));
}

// A connection of a job's own to the server of the default connection.
http_ptr job_connect()
{
    return http_ptr(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                 30000, nullptr));
}

// Cancels the CUPS side of a job. A document still streaming is abandoned
// with its connection first; the cancel goes over a fresh one.
void cancel_cups_job(job *j)
{
    j->http.reset();
    http_ptr http = job_connect();
    ipp_status_t status = cupsCancelDestJob(http.get(), dev_dest(j->printer), j->cups_job_id);
    if (status != IPP_STATUS_OK)
        LOGE("unable to cancel: %i", static_cast<int>(status));
}

// Drops a job and tells its client how it ended. The record goes first: a
// failing send releases the client, which drops its other jobs.
void end_job(job *j, int8_t status)
{
    net_client *client = j->client;
    uint32_t key = j->key;
    drop_job(j);
    completed(client, key, status);
}

// A job that failed here: its CUPS side is cancelled, so that nothing of it
// prints, and the client is told.
void fail_job(job *j, int8_t status)
{
    cancel_cups_job(j);
    end_job(j, status);
}

const char *job_uri(const job *j)
{
    const char *server = cupsServer();
    if (!server)
        return nullptr;
    const char *host = server[0] == '/' ? "localhost" : server;
    int n = std::snprintf(job_uri_buffer, sizeof job_uri_buffer, "ipp://%s:%d/jobs/%d", host,
                          ippPort(), j->cups_job_id);
    if (n < 0 || n >= static_cast<int>(sizeof job_uri_buffer)) {
        LOGE("unable to get printer uri");
        return nullptr;
    }
    return job_uri_buffer;
}

// The job's state in CUPS, asked over the default connection; 0 when CUPS
// could not tell.
int cups_job_state(const job *j)
{
    const char *uri = job_uri(j);
    if (!uri)
        return 0;
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-state");
    ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"));
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        return 0;
    ipp_attribute_t *state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    return state ? ippGetInteger(state, 0) : 0;
}

// Cancelled by someone else (an operator, the removal of its queue) or
// aborted by the scheduler.
bool ended_in_cups(int state)
{
    return state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED;
}

void jod_ipp_request(net_client *client, uint32_t key, ipp_op_t operation)
{
    job *j = find_job(client, key);
    if (!j) {
        LOGE("unable to find job");
        return;
    }
    const char *uri = job_uri(j);
    if (!uri)
        return;
    ipp_t *request = ippNewRequest(operation);
    if (!request) {
        LOGE("unable to create request");
        return;
    }
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"));
    if (!response) {
        LOGE("unable to do request: %d", static_cast<int>(operation));
        return;
    }
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        LOGE("unable to do request: %d: %s", static_cast<int>(operation), cupsLastErrorString());
}

void job_finish_and_free(job *j)
{
    const std::string trailer = ps_document_trailer(j->pages_done);
    http_status_t written = cupsWriteRequestData(j->http.get(), trailer.data(), trailer.size());
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i", static_cast<int>(written));
        fail_job(j, STATUS_JOB_FAILED);
        return;
    }
    ipp_status_t status =
        cupsFinishDestDocument(j->http.get(), dev_dest(j->printer), dev_dinfo(j->printer));
    if (status != IPP_STATUS_OK) {
        LOGE("unable to finish: %i", static_cast<int>(status));
        fail_job(j, STATUS_JOB_FAILED);
        return;
    }
    j->http.reset();
    if (j->release_pending)
        jod_ipp_request(j->client, j->key, IPP_OP_RELEASE_JOB);
    if (ended_in_cups(cups_job_state(j))) {
        LOGW("job_id %i was cancelled or aborted in CUPS", j->cups_job_id);
        end_job(j, STATUS_JOB_CANCELED);
        return;
    }
    LOGD("succeeded");
    end_job(j, STATUS_OK);
}

// The jobs of a printer that left the registry went with the queue in CUPS:
// each ends, its client told.
void jobs_printer_gone(dev *d)
{
    for (;;) {
        job *j = job_list.first.get();
        while (j && j->printer != d)
            j = j->next.get();
        if (!j)
            return;
        end_job(j, STATUS_JOB_CANCELED);
    }
}

} // namespace

void jobs_setup(job_completed_fn notice)
{
    completed = notice;
    devs_set_removal_hook(jobs_printer_gone);
}

void doc_start(net_client *client, uint32_t printer_id, uint32_t key, const char *title,
               const uint8_t *settings)
{
    if (find_job(client, key)) {
        LOGE("the same id");
        return;
    }
    dev *d = find_dev(printer_id);
    if (!d) {
        LOGW("unable to find printer");
        completed(client, key, STATUS_NO_PRINTER);
        return;
    }
    std::unique_ptr<job> j;
    try {
        j = std::make_unique<job>();
        j->title = title;
    } catch (const std::bad_alloc &) {
        LOGE("no free memory");
        completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    if (job_settings_to_options(dev_dest(d), dev_dinfo(d), settings, dev_caps(d),
                                &j->options.options, &j->options.count) != 0) {
        LOGE("unable to create options");
        completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    int paper_width = 0, paper_length = 0;
    job_paper_size(dev_dest(d), dev_dinfo(d), j->options.count, j->options.options,
                   &paper_width, &paper_length);
    j->area = page_area_of_paper(paper_width, paper_length, job_is_landscape(settings));
    j->format = page_format_in_use();
    j->printer = d;
    j->client = client;
    j->key = key;
    j->http = job_connect();
    if (!j->http) {
        LOGE("unable to connect: %s", cupsLastErrorString());
        completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    ipp_status_t status =
        cupsCreateDestJob(j->http.get(), dev_dest(d), dev_dinfo(d), &j->cups_job_id,
                          j->title.c_str(), j->options.count, j->options.options);
    if (status != IPP_STATUS_OK) {
        LOGE("unable to create: %i", static_cast<int>(status));
        completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    http_status_t started = cupsStartDestDocument(
        j->http.get(), dev_dest(d), dev_dinfo(d), j->cups_job_id, j->title.c_str(),
        CUPS_FORMAT_POSTSCRIPT, j->options.count, j->options.options, 1);
    if (started != HTTP_STATUS_CONTINUE) {
        LOGE("unable to start: %i", static_cast<int>(started));
        cancel_cups_job(j.get());
        completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    const std::string_view header = ps_document_header();
    http_status_t written = cupsWriteRequestData(j->http.get(), header.data(), header.size());
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i", static_cast<int>(written));
        cancel_cups_job(j.get());
        completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    LOGD("job_id %i: %d x %d points%s", j->cups_job_id, j->area.width, j->area.length,
         j->area.landscape ? ", landscape" : "");
    job_list.append(std::move(j));
}

void doc_page(net_client *client, uint32_t key, const uint8_t *data, uint32_t length)
{
    job *j = find_job(client, key);
    if (!j) {
        LOGE("unable to find job");
        return;
    }
    ++j->pages_done;
    // A job cancelled in CUPS while its pages arrive gets no more of them.
    if (ended_in_cups(cups_job_state(j))) {
        LOGW("job_id %i was cancelled or aborted in CUPS: page %u not converted", j->cups_job_id,
             j->pages_done);
        end_job(j, STATUS_JOB_CANCELED);
        return;
    }
    const bool last = j->pages_total != 0 && j->pages_done >= j->pages_total;
    LOGD("job_id %i, page %i/%i %i", j->cups_job_id, static_cast<int>(j->pages_done),
         static_cast<int>(j->pages_total), last ? 1 : 0);

    // The page goes into CUPS as it is converted; one that turns out
    // damaged part way fails its job, which is then cancelled in CUPS, so
    // nothing half-written prints.
    cups_sink sink(j->http.get());
    const std::string comment = ps_page_comment(j->pages_done);
    const page_result result =
        sink.write(comment.data(), comment.size())
            ? write_ps_page({data, length}, j->area, j->format, sink)
            : page_result::write_failed;
    switch (result) {
    case page_result::ok:
        break;
    case page_result::bad_image:
        LOGE("unable to convert");
        fail_job(j, STATUS_BAD_PAGE);
        return;
    case page_result::no_memory:
        LOGE("unable to generate");
        fail_job(j, STATUS_BAD_PAGE);
        return;
    case page_result::write_failed:
        LOGE("unable to write: %i", static_cast<int>(sink.status()));
        fail_job(j, STATUS_JOB_FAILED);
        return;
    }
    if (last)
        job_finish_and_free(j);
}

void doc_end(net_client *client, uint32_t key, uint32_t total)
{
    job *j = find_job(client, key);
    if (!j) {
        LOGE("unable to find job");
        return;
    }
    j->pages_total = total;
    if (j->pages_done >= total)
        job_finish_and_free(j);
}

void jod_cancel(net_client *client, uint32_t key)
{
    job *j = find_job(client, key);
    if (!j) {
        LOGE("unable to find job");
        return;
    }
    cancel_cups_job(j);
    drop_job(j);
}

void jod_hold(net_client *client, uint32_t key)
{
    if (job *j = find_job(client, key))
        j->release_pending = false;
    jod_ipp_request(client, key, IPP_OP_HOLD_JOB);
}

void jod_release(net_client *client, uint32_t key)
{
    job *j = find_job(client, key);
    if (!j) {
        LOGE("unable to find job");
        return;
    }
    // A job released while its document is still arriving would start
    // without it and be aborted: the release waits for the document's end.
    j->release_pending = true;
    LOGD("job_id %i is released once its document is complete", j->cups_job_id);
}

void job_remove_all(net_client *client)
{
    for (job *j = job_list.first.get(); j;) {
        job *next = j->next.get();
        if (j->client == client) {
            cancel_cups_job(j);
            drop_job(j);
        }
        j = next;
    }
}

int dev_get_surface(uint32_t printer_id, const uint8_t *query, uint8_t *reply)
{
    dev *d = find_dev(printer_id);
    if (!d) {
        LOGW("unable to find printer");
        return -1;
    }
    fill_phys_surface_info(dev_dest(d), dev_dinfo(d), query, dev_caps(d), reply);
    return 0;
}
