// Connections to the scheduler with time-outs.
#include "scheduler.h"

#include "bounds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int give_up(http_t *, void *)
{
    return 0;
}

} // namespace

http_ptr scheduler_connect()
{
    const int timeout = static_cast<int>(limits().cups_timeout);
    http_ptr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                               timeout * 1000, nullptr));
    if (http)
        httpSetTimeout(http.get(), timeout, give_up, nullptr);
    return http;
}

http_t *scheduler()
{
    thread_local http_ptr http;
    if (http && httpError(http.get()) != 0)
        http.reset();
    if (!http)
        http = scheduler_connect();
    return http.get();
}

std::string scheduler_job_uri(int cups_job_id)
{
    const char *server = cupsServer();
    const char *host = !server || server[0] == '/' ? "localhost" : server;
    char uri[1024];
    std::snprintf(uri, sizeof uri, "ipp://%s:%d/jobs/%d", host, ippPort(), cups_job_id);
    return uri;
}

cancel_outcome scheduler_cancel_job(int cups_job_id, std::string &error)
{
    http_ptr http = scheduler_connect();
    if (!http) {
        error = cupsLastErrorString();
        return cancel_outcome::unreachable;
    }
    ipp_t *request = ippNewRequest(IPP_OP_CANCEL_JOB);
    const std::string uri = scheduler_job_uri(cups_job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ipp_ptr response(cupsDoRequest(http.get(), request, "/jobs/"));
    const ipp_status_t status = cupsLastError();
    if (!response || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
        status == IPP_STATUS_ERROR_INTERNAL || status == IPP_STATUS_ERROR_BUSY) {
        const int http_error = httpError(http.get());
        error = !response && http_error != 0 ? std::strerror(http_error) : cupsLastErrorString();
        return cancel_outcome::unreachable;
    }
    // A job that has ended by itself needs no cancel.
    if (status > IPP_STATUS_OK_CONFLICTING && status != IPP_STATUS_ERROR_NOT_POSSIBLE &&
        status != IPP_STATUS_ERROR_NOT_FOUND) {
        error = cupsLastErrorString();
        return cancel_outcome::refused;
    }
    return cancel_outcome::cancelled;
}
