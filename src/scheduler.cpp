// Connections to the scheduler with time-outs.
#include "scheduler.h"

#include "bounds.h"

#include <netdb.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

int give_up(http_t *, void *)
{
    return 0;
}

int scheduler_timeout()
{
    return static_cast<int>(limits().cups_timeout);
}

// A blocking connection to the server of the default connection, made
// within `seconds`.
http_ptr connect_within(int seconds)
{
    return http_ptr(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                 seconds * 1000, nullptr));
}

// Bounds each read and write of the connection, a wait that times out
// given up on: by the library's own time-out, which bounds the waits it
// makes before reading (with the socket's time-outs alone a request to a
// scheduler that has stopped answering waited some 60 s, whatever they
// were), and by the socket's time-outs for the reads and writes that the
// library makes without waiting first.
bool bound_socket(http_t *http, int seconds)
{
    httpSetTimeout(http, seconds, give_up, nullptr);
    const timeval limit{seconds, 0};
    const int fd = httpGetFd(http);
    return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// Between requests a connection has nothing to read: anything there, or
// its end, means the scheduler closed it.
bool closed_by_peer(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) != 0;
}

} // namespace

http_ptr scheduler_connect()
{
    const int timeout = scheduler_timeout();
    http_ptr http = connect_within(timeout);
    if (http && !bound_socket(http.get(), timeout))
        http.reset();
    return http;
}

namespace {
// The process's connection, one a thread, and its socket as bounded.
thread_local http_ptr process_http;
thread_local int process_bounded = -1;
} // namespace

void scheduler_let_go()
{
    process_http.reset();
    process_bounded = -1;
    // The library's own connection, which enumerations use, goes too: it
    // is closed whenever the server is set, here to the one it was.
    const std::string server = cupsServer();
    cupsSetServer(server.c_str());
}

http_t *scheduler()
{
    http_ptr &http = process_http;
    int &bounded = process_bounded;
    // A connection the scheduler has closed since (its keep-alive time out)
    // is opened again here rather than by the library inside a request,
    // where the new socket would have no time-outs.
    if (http && (httpError(http.get()) != 0 || httpGetFd(http.get()) != bounded || closed_by_peer(bounded)))
        http.reset();
    if (!http) {
        const int timeout = scheduler_timeout();
        http = connect_within(timeout);
        if (!http || !bound_socket(http.get(), timeout)) {
            http.reset();
            return nullptr;
        }
        bounded = httpGetFd(http.get());
    }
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

int scheduler_job_state(http_t *http, const std::string &uri, std::string *why)
{
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    static const char *const wanted[] = {"job-state", "job-state-reasons", "job-printer-state-message"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                  wanted);
    ipp_ptr response(cupsDoRequest(http, request, "/jobs/"));
    if (!response || !ipp_succeeded(cupsLastError()))
        return 0;
    ipp_attribute_t *state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (why) {
        why->clear();
        if (ipp_attribute_t *r = ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD))
            for (int i = 0; i < ippGetCount(r) && i < 8; ++i)
                if (const char *word = ippGetString(r, i, nullptr); word && std::strcmp(word, "none") != 0)
                    *why += (why->empty() ? "" : ", ") + std::string(word);
        ipp_attribute_t *m = ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT);
        if (const char *text = m ? ippGetString(m, 0, nullptr) : nullptr; text && *text)
            *why += (why->empty() ? "" : "; ") + std::string(text).substr(0, 200);
    }
    return state ? ippGetInteger(state, 0) : 0;
}

std::string scheduler_unreachable_reason(int timeout_ms)
{
    // The library's own words for a failed connect say little ("Host is
    // down" for a socket that is missing and for a port refused alike):
    // the connect is made here to learn the system's.
    const std::string server = cupsServer();
    auto connect_one = [&](int family, const sockaddr *addr, socklen_t len) -> int {
        const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return errno;
        int err = connect(fd, addr, len) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, timeout_ms);
            socklen_t size = sizeof err;
            err = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
            if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
                err = errno;
        }
        close(fd);
        return err;
    };
    int err = 0;
    if (!server.empty() && server[0] == '/') {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (server.size() >= sizeof a.sun_path)
            return std::strerror(ENAMETOOLONG);
        std::memcpy(a.sun_path, server.data(), server.size());
        err = connect_one(AF_UNIX, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    } else {
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        const std::string port = std::to_string(ippPort());
        if (const int gai = getaddrinfo(server.c_str(), port.c_str(), &hints, &found); gai != 0)
            return gai_strerror(gai);
        err = EHOSTUNREACH;
        for (addrinfo *a = found; a && err != 0; a = a->ai_next)
            err = connect_one(a->ai_family, a->ai_addr, a->ai_addrlen);
        freeaddrinfo(found);
    }
    return err == 0 ? std::string() : std::strerror(err);
}

bool scheduler_queue_stopped(http_t *http, const std::string &printer, std::string &why)
{
    const std::string queue = printer.substr(0, printer.find('/'));
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     queue.c_str());
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char *const wanted[] = {"printer-state", "printer-state-message", "printer-state-reasons"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    ipp_ptr response(cupsDoRequest(http, request, "/"));
    if (!response || !ipp_succeeded(cupsLastError()))
        return false;
    ipp_attribute_t *state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    if (!state || ippGetInteger(state, 0) != IPP_PSTATE_STOPPED)
        return false;
    why.clear();
    ipp_attribute_t *m = ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT);
    if (const char *text = m ? ippGetString(m, 0, nullptr) : nullptr; text && *text)
        why = std::string(text).substr(0, 200);
    std::string reasons;
    if (ipp_attribute_t *r = ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD))
        for (int i = 0; i < ippGetCount(r) && i < 8; ++i)
            if (const char *word = ippGetString(r, i, nullptr); word && std::strcmp(word, "none") != 0)
                reasons += (reasons.empty() ? "" : ", ") + std::string(word);
    if (!reasons.empty())
        why += why.empty() ? reasons : " (" + reasons + ")";
    return true;
}

bool scheduler_silent()
{
    http_t *http = scheduler();
    if (!http)
        return false;
    // An HTTP request alone: the scheduler answers it as it reads it,
    // where an IPP request costs it a parse and a check of every
    // attribute, and this one is made before every job.
    // Fields left from the last request, or none yet (then the request
    // goes without a Host field, and the scheduler refuses it), are set
    // afresh first.
    httpClearFields(http);
    if (httpOptions(http, "/") != 0)
        return waited_out(httpError(http));
    http_status_t status;
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    if (status == HTTP_STATUS_ERROR)
        return waited_out(httpError(http));
    // Whatever it answered, the answer's body is read, so that the
    // connection is ready for the next request.
    httpFlush(http);
    return false;
}

namespace {

// True when a request's answer says the scheduler could not serve it now.
bool unanswered(http_t *http, const ipp_t *response, std::string &error)
{
    const ipp_status_t status = cupsLastError();
    if (response && status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE &&
        status != IPP_STATUS_ERROR_INTERNAL && status != IPP_STATUS_ERROR_BUSY)
        return false;
    const int http_error = httpError(http);
    error = !response && http_error != 0 ? std::strerror(http_error) : cupsLastErrorString();
    return true;
}

cancel_outcome cancel_on(http_t *http, int cups_job_id, std::string &error)
{
    ipp_t *request = ippNewRequest(IPP_OP_CANCEL_JOB);
    const std::string uri = scheduler_job_uri(cups_job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ipp_ptr response(cupsDoRequest(http, request, "/jobs/"));
    if (unanswered(http, response.get(), error))
        return cancel_outcome::unreachable;
    const ipp_status_t status = cupsLastError();
    // A job that has ended by itself needs no cancel.
    if (status == IPP_STATUS_ERROR_NOT_POSSIBLE || status == IPP_STATUS_ERROR_NOT_FOUND)
        return cancel_outcome::ended;
    if (!ipp_succeeded(status)) {
        error = cupsLastErrorString();
        return cancel_outcome::refused;
    }
    return cancel_outcome::cancelled;
}

} // namespace

cancel_outcome scheduler_cancel_job(int cups_job_id, std::string &error)
{
    http_t *http = scheduler();
    if (!http) {
        error = cupsLastErrorString();
        return cancel_outcome::unreachable;
    }
    return cancel_on(http, cups_job_id, error);
}

cancel_outcome scheduler_cancel_job_of(int cups_job_id, const std::string &user, std::string &owner,
                                       std::string &error)
{
    http_ptr http = scheduler_connect();
    if (!http) {
        error = cupsLastErrorString();
        return cancel_outcome::unreachable;
    }
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = scheduler_job_uri(cups_job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user.c_str());
    static const char *const wanted[] = {"job-originating-user-name", "job-state"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    ipp_ptr response(cupsDoRequest(http.get(), request, "/jobs/"));
    if (unanswered(http.get(), response.get(), error))
        return cancel_outcome::unreachable;
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
        return cancel_outcome::ended; // gone: nothing to cancel
    if (!ipp_succeeded(status)) {
        error = cupsLastErrorString();
        return cancel_outcome::refused;
    }
    ipp_attribute_t *who = ippFindAttribute(response.get(), "job-originating-user-name", IPP_TAG_NAME);
    const char *name = who ? ippGetString(who, 0, nullptr) : nullptr;
    owner = name ? name : "";
    if (!name || user != name)
        return cancel_outcome::not_theirs;
    ipp_attribute_t *state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (state && ippGetInteger(state, 0) >= IPP_JSTATE_CANCELED)
        return cancel_outcome::ended; // ended by itself
    return cancel_on(http.get(), cups_job_id, error);
}
