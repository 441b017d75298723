// A client process's link to the daemon: it asks for room for a job and
// for memory, and reports the CUPS jobs it opens and closes and the
// scheduler it prints on, so that the daemon can bound each user's share
// and cancel what the process leaves behind. A process whose daemon has
// gone reattaches to the next one.
#include "daemon-link.h"

#include "bounds.h"
#include "channel.h"
#include "handles.h"
#include "log.h"
#include "loop.h"
#include "retry.h"

#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace {

unique_fd channel;
bool had_channel = false;
event_ptr client_watch;
// What this process reported, to report again to a daemon started anew.
std::set<int> reported_jobs;
uint64_t reserved_memory = 0;
// The amount of the last CHAN_NO: which budget refused.
uint64_t last_refusal = 0;

bool reattach();
// A daemon that has gone is looked for again, less often while none comes.
retry_timer reattach_retry(1, 30, [] {
    if (!channel && !reattach())
        reattach_retry.schedule();
});

void lose_channel()
{
    client_watch.reset();
    channel.reset();
}

void schedule_reattach()
{
    reattach_retry.schedule();
}

// Sends one record to the daemon; a channel found gone is dropped.
bool link_send(uint8_t kind, int32_t job, uint64_t amount = 0)
{
    if (!channel)
        return false;
    if (send_chan_record(channel.get(), kind, job, amount))
        return true;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        LOGW("the daemon has gone: its channel is closed");
        lose_channel();
        schedule_reattach();
    }
    return false;
}

void report_server()
{
    const char *server = cupsServer();
    uint8_t rec[chan_at::server + chan_at::server_max] = {};
    const size_t n = bool(channel) && server ? encode_server_record(server, ippPort(), rec) : 0;
    if (n != 0)
        (void)!send(channel.get(), rec, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The newest reading the daemon told of and this process has yet to take
// in (a reading that came while an answer was waited for waits here).
unique_fd pending_reading;
uint64_t pending_generation = 0;
void (*take_reading)(unique_fd file, uint64_t generation) = nullptr;
event_ptr reading_event;

void hand_over_reading(evutil_socket_t, short, void *)
{
    if (pending_reading && take_reading)
        take_reading(std::move(pending_reading), pending_generation);
    pending_reading.reset();
}

// Keeps the news of a reading for the event loop to hand over.
void keep_reading(int file, uint64_t generation)
{
    if (file < 0) {
        LOGW("a reading was told without its bytes");
        return;
    }
    pending_reading.reset(file);
    pending_generation = generation;
    if (!reading_event)
        reading_event.reset(evtimer_new(ev_base, hand_over_reading, nullptr));
    if (reading_event)
        event_active(reading_event.get(), EV_TIMEOUT, 0);
}

// The next record on the channel, waiting up to `timeout_ms` (0: none
// waits); news of a reading is kept on the way, not returned.
std::optional<chan_record> next_answer(int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{channel.get(), POLLIN, 0};
        if (timeout_ms > 0 && (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1))
            return std::nullopt;
        int passed = -1;
        const auto r = recv_chan_record(channel.get(), MSG_DONTWAIT, passed);
        if (!r || r->kind != CHAN_READING)
            return r;
        keep_reading(passed, r->amount);
    }
}

void client_channel_cb(evutil_socket_t fd, short, void *)
{
    // Unasked, the daemon tells only of new readings: any other record is
    // an answer that came too late, end of file a daemon that has gone.
    int passed = -1;
    const auto r = recv_chan_record(fd, MSG_DONTWAIT, passed);
    if (r) {
        if (r->kind == CHAN_READING)
            keep_reading(passed, r->amount);
        return;
    }
    if (errno == EAGAIN || errno == EINTR || errno == EPROTO)
        return;
    LOGW("the daemon has gone: its channel is closed");
    lose_channel();
    schedule_reattach();
}

void watch_client_channel()
{
    client_watch.reset(event_new(ev_base, channel.get(), EV_READ | EV_PERSIST, client_channel_cb, nullptr));
    if (!client_watch || event_add(client_watch.get(), nullptr) != 0)
        LOGW("unable to watch the channel to the daemon");
}

// Connects to a daemon started after this process's own, which must be
// the superuser's, and reports to it again what it reported before.
bool reattach()
{
    unique_fd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    const auto endpoint = channel_address();
    ucred peer{};
    socklen_t len = sizeof peer;
    if (!endpoint ||
        connect(sock.get(), reinterpret_cast<const sockaddr *>(&endpoint->addr), endpoint->length) != 0 ||
        getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0)
        return false;
    channel = std::move(sock);
    const int fd = channel.get();
    bool sent = send_chan_record(fd, CHAN_RESET, 0);
    report_server();
    for (int job : reported_jobs)
        sent = sent && send_chan_record(fd, CHAN_OPENED, job);
    if (reserved_memory != 0)
        sent = sent && send_chan_record(fd, CHAN_MEM_HELD, 0, reserved_memory);
    if (!sent) {
        lose_channel();
        return false;
    }
    watch_client_channel();
    reattach_retry.succeeded();
    LOGI("reattached to the daemon");
    return true;
}

// A channel to ask on: the one there is, or one reattached now.
bool channel_ready()
{
    if (bool(channel))
        return true;
    return had_channel && reattach();
}

// Asks a question of the daemon and waits for its answer.
bool ask(uint8_t kind, uint64_t amount, const char *what)
{
    if (!channel_ready()) {
        LOGE("no daemon to ask for %s", what);
        return false;
    }
    if (!link_send(kind, 0, amount) && !(channel_ready() && link_send(kind, 0, amount))) {
        LOGE("unable to ask for %s: %s", what, std::strerror(errno));
        return false;
    }
    // The daemon answers at once; only a machine under heavy load makes it
    // wait, and then a request that waits is better than one refused. A
    // reading's generation that came too late is no answer.
    std::optional<chan_record> answer;
    do {
        answer = next_answer(30000);
        if (!answer) {
            LOGE("no answer on %s", what);
            return false;
        }
    } while (answer->kind == CHAN_SYNCED);
    if (answer->kind == CHAN_NO)
        last_refusal = answer->amount;
    return answer->kind == CHAN_YES;
}

} // namespace

void link_set_reading_taker(void (*take)(unique_fd file, uint64_t generation))
{
    take_reading = take;
}

void link_set_channel(int fd)
{
    channel.reset(fd);
    had_channel = fd >= 0;
    if (had_channel) {
        set_memory_budget({link_memory_reserve, link_memory_release});
        set_job_reports({link_may_open_job, link_job_opened, link_grant_unused, link_job_closed});
    }
}

void link_watch_channel()
{
    if (!channel)
        return;
    report_server();
    watch_client_channel();
}

bool link_may_open_job()
{
    if (!had_channel)
        return true;
    return ask(CHAN_ASK, 0, "room for a job");
}

void link_job_opened(int cups_job_id)
{
    if (!had_channel)
        return;
    reported_jobs.insert(cups_job_id);
    link_send(CHAN_OPENED, cups_job_id);
}

void link_grant_unused()
{
    if (had_channel)
        link_send(CHAN_UNUSED, 0);
}

void link_job_closed(int cups_job_id)
{
    if (!had_channel)
        return;
    reported_jobs.erase(cups_job_id);
    link_send(CHAN_CLOSED, cups_job_id);
}

bool link_memory_reserve(uint64_t bytes)
{
    if (!had_channel)
        return true;
    last_refusal = 0;
    if (!ask(CHAN_MEM_ASK, bytes, "memory")) {
        budget_note_refusal(last_refusal == CHAN_NO_ALL ? budget_refusal::all : budget_refusal::user);
        return false;
    }
    reserved_memory += bytes;
    return true;
}

std::optional<uint64_t> link_sync_reading(int timeout_ms)
{
    if (!channel || !link_send(CHAN_SYNC, 0))
        return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        const auto r = left.count() > 0 ? next_answer(static_cast<int>(left.count())) : std::nullopt;
        if (!r)
            return std::nullopt;
        if (r->kind == CHAN_SYNCED)
            return r->amount;
    }
}

void link_memory_release(uint64_t bytes)
{
    if (!had_channel)
        return;
    bytes = std::min(bytes, reserved_memory);
    reserved_memory -= bytes;
    link_send(CHAN_MEM_FREE, 0, bytes);
}
