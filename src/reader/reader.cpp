// The printer reader: the scheduler's printers read once for every client
// process, under an account of its own with no rights and with no user's
// own options.
#include "reader.h"

#include "devs.h"
#include "printer-events.h"
#include "handles.h"
#include "log.h"
#include "loop.h"
#include "process-env.h"
#include "reading.h"
#include "client/watchers.h"

#include <event2/event.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

unique_fd daemon_stream;
event_ptr daemon_input;
event_ptr settle_timer;
// What the daemon was sent last, and the configuration times of the
// listing before it.
std::string last_sent;
std::map<std::string, int32_t> last_config_times;
// The daemon holds the registry as it is now: the last scan's reading was
// handed over (or was the same as the one before).
bool handed_over = false;
// A second's wait after a listing that cannot yet tell a change within
// its own second: the next one can.
constexpr timeval SETTLE_DELAY = {1, 100000};

// A reader run by root takes on the service's account of no rights, which
// no other service's processes share: none of them may signal it or attach
// to it. Without that account (a service run from its build tree), it
// takes on the account of none.
bool drop_rights()
{
    if (geteuid() != 0)
        return true;
    const passwd *pw = getpwnam(READER_USER);
    if (!pw) {
        LOGW("no account '%s': the printer reader runs as 'nobody', whose other processes may signal it",
             READER_USER);
        pw = getpwnam("nobody");
    }
    if (!pw) {
        LOGW("no account '%s' or 'nobody' to read the printers as", READER_USER);
        return false;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (uid == 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || setuid(0) == 0) {
        LOGW("unable to take on the account of uid %u: %s", static_cast<unsigned>(uid), std::strerror(errno));
        return false;
    }
    // Other processes of that account may not attach to it and write what
    // the daemon hands every session.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        LOGW("unable to keep other processes off: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool send_all(const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t sent = send(daemon_stream.get(), p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool send_frame(uint8_t kind, std::string_view payload)
{
    const std::string frame = encode_frame(kind, payload);
    if (send_all(frame.data(), frame.size()))
        return true;
    LOGW("unable to write to the daemon: %s", std::strerror(errno));
    event_base_loopbreak(ev_base);
    return false;
}

void publish(const queue_listing &listing)
{
    printer_reading r;
    if (!devs_export(r))
        return;
    r.scheduler = current_scheduler();
    r.listing = listing;
    std::string bytes = encode_reading(r);
    if (bytes == last_sent) {
        handed_over = true;
        return;
    }
    if (bytes.size() > READING_MAX) {
        LOGW("a reading of %zu bytes is more than the %zu a reading may have: not handed over",
             bytes.size(), READING_MAX);
        return;
    }
    if (!send_frame(FRAME_READING, bytes))
        return;
    LOGD("reading of %zu destinations handed over (%zu bytes)", r.dests.size(), bytes.size());
    last_sent = std::move(bytes);
    handed_over = true;
}

// One scan: the listing first, so that the reading never claims more
// than what was read after it; queues whose configuration changed since
// the last listing are read again.
void reader_scan()
{
    handed_over = false;
    std::optional<queue_listing> listing = list_queues();
    if (listing) {
        std::map<std::string, int32_t> times;
        for (const auto &q : listing->queues) {
            times[q.name] = q.config_time;
            auto was = last_config_times.find(q.name);
            if (was != last_config_times.end() && was->second != q.config_time)
                devs_mark_changed(q.name);
        }
        last_config_times = std::move(times);
    }
    devs_rescan();
    if (!listing)
        return;
    publish(*listing);
    // A queue changed in the listing's own second may have changed again
    // after it within that second, which the times cannot tell: a client
    // process that checks this listing itself will not take it, so the
    // next second's listing follows.
    for (const auto &q : listing->queues)
        if (q.config_time >= listing->listed_at) {
            event_add(settle_timer.get(), &SETTLE_DELAY);
            break;
        }
}

void settle_cb(evutil_socket_t, short, void *)
{
    reader_scan();
}

// A client process asks through the daemon whether the reading is current:
// whatever happened before the ask shows as printer events now, or as a
// rescan waiting for its time.
// A reader that could not ask for the events, or whose last scan was not
// handed over whole, cannot vouch for the reading.
void sync(uint32_t round)
{
    const int events = devs_poll_events();
    if (watchers_take_pending_rescan() || events > 0) {
        reader_scan();
        after_scan();
    }
    char payload[SYNCED_PAYLOAD];
    std::memcpy(payload, &round, sizeof round);
    payload[4] = events >= 0 && handed_over && devs_scan_complete() ? 1 : 0;
    send_frame(FRAME_SYNCED, {payload, sizeof payload});
}

// What the daemon sent: frames of SYNC; its end, or anything else, ends
// the reader.
std::string input;

void input_cb(evutil_socket_t fd, short, void *)
{
    char buf[256];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        event_base_loopbreak(ev_base);
        return;
    }
    input.append(buf, static_cast<size_t>(got));
    while (input.size() >= frame_at::payload) {
        uint32_t length = 0;
        std::memcpy(&length, input.data() + frame_at::length, sizeof length);
        if (static_cast<uint8_t>(input[frame_at::kind]) != FRAME_SYNC || length != SYNC_PAYLOAD) {
            LOGE("the daemon sent what it never sends");
            event_base_loopbreak(ev_base);
            return;
        }
        if (input.size() < frame_at::payload + length)
            return;
        uint32_t round = 0;
        std::memcpy(&round, input.data() + frame_at::payload, sizeof round);
        input.erase(0, frame_at::payload + length);
        sync(round);
    }
}

} // namespace

void reader_process_start(int fd)
{
    role = process_role::reader;
    daemon_stream.reset(fd);
    prctl(PR_SET_NAME, READER_PROCESS_NAME, 0, 0, 0);
    if (!drop_rights()) {
        event_base_loopbreak(ev_base);
        return;
    }
    keep_service_environment();
    // No user's options: only the system's apply to the reading.
    setenv("HOME", "/nonexistent", 1);
    // Its printers are no session's: their comings and goings are told at
    // debug level, and only its warnings and errors are logged otherwise.
    devs_set_change_level(LEVEL_DEBUG);
    devs_set_offer({});
    if (plgr->level > LEVEL_WARNING && plgr->level < LEVEL_DEBUG)
        log_set_level(plgr, LEVEL_WARNING);
    daemon_input.reset(event_new(ev_base, fd, EV_READ | EV_PERSIST, input_cb, nullptr));
    settle_timer.reset(evtimer_new(ev_base, settle_cb, nullptr));
    if (!daemon_input || !settle_timer || event_add(daemon_input.get(), nullptr) != 0) {
        LOGE("unable to watch the daemon");
        event_base_loopbreak(ev_base);
        return;
    }
    watchers_set_scan(reader_scan);
    plug_event_init();
    // Subscribed before the first listing: nothing changed after it is missed.
    devs_subscribe();
    reader_scan();
    after_scan();
    cups_events_init();
}

void reader_process_end()
{
    watchers_stop();
    settle_timer.reset();
    daemon_input.reset();
    daemon_stream.reset();
}
