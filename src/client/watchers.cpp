// Watchers of a client process: device events, the scheduler's printer
// events, and rescans.
#include "watchers.h"

#include "devs.h"
#include "printer-events.h"
#include "handles.h"
#include "libudev.h"
#include "log.h"
#include "loop.h"
#include "retry.h"

#include <unistd.h>

#include <algorithm>

namespace {

// Any device event (re)arms a short timer, and the printers are rescanned
// once the events have settled.
event_ptr plug_event;
event_ptr plug_timer;
constexpr timeval RESCAN_DELAY = {0, 500000};

// What a rescan does: the registry's own scan, unless set otherwise.
void (*scan_action)() = [] { devs_rescan(); };

void rescan()
{
    LOG_FROM(LEVEL_DEBUG, "rescan_deferred_cb", "rescan devices");
    scan_action();
    after_scan();
}

// A scan that met a scheduler error is made again, later each time while
// the errors go on.
retry_timer scan_retry(1, 60, rescan);

void rescan_deferred_cb(evutil_socket_t, short, void *)
{
    rescan();
}

// Adding a pending timer again replaces its time-out, so a burst of events
// gives one rescan after the last of them.
void rescan_deferred()
{
    if (!plug_timer || event_add(plug_timer.get(), &RESCAN_DELAY) != 0) {
        LOGW("unable to start a deferred hotplug action");
        rescan();
    }
}

void plug_event_cb(evutil_socket_t fd, short, void *)
{
    // One read takes one whole event datagram off the monitor; it is not
    // looked at.
    char byte;
    (void)!read(fd, &byte, 1);
    rescan_deferred();
}

// Printer events of the scheduler itself (queues added, deleted or
// changed without any device event), polled on a timer; they arm the same
// deferred rescan. While events keep coming the poll comes sooner, so a
// burst of them still gives one rescan after the last.
event_ptr cups_event_timer;
constexpr timeval CUPS_POLL_IDLE = {2, 0};
constexpr timeval CUPS_POLL_BUSY = {0, 250000};

// A poll that failed (a scheduler that is down or does not answer, each
// request then waiting out the time-out) is made again later each time
// while the failures go on, so that a session is not held up by them.
constexpr time_t CUPS_POLL_FAILING_MOST = 60;
time_t failing_pause = 0;

void cups_events_cb(evutil_socket_t, short, void *)
{
    int events = devs_poll_events();
    if (events > 0)
        rescan_deferred();
    if (events < 0) {
        failing_pause = failing_pause == 0 ? 2 * CUPS_POLL_IDLE.tv_sec
                                           : std::min(2 * failing_pause, CUPS_POLL_FAILING_MOST);
        const timeval pause{failing_pause, 0};
        event_add(cups_event_timer.get(), &pause);
        return;
    }
    failing_pause = 0;
    event_add(cups_event_timer.get(), events > 0 ? &CUPS_POLL_BUSY : &CUPS_POLL_IDLE);
}

} // namespace

void after_scan()
{
    if (devs_scan_complete()) {
        scan_retry.succeeded();
        return;
    }
    if (scan_retry.pending())
        return;
    const int seconds = scan_retry.schedule();
    if (seconds < 0) {
        LOGE("unable to schedule a rescan");
        return;
    }
    LOGW("printer scan incomplete: again in %i s", seconds);
}

bool watchers_take_pending_rescan()
{
    bool pending = false;
    if (plug_timer && evtimer_pending(plug_timer.get(), nullptr)) {
        event_del(plug_timer.get());
        pending = true;
    }
    if (scan_retry.pending()) {
        scan_retry.cancel();
        pending = true;
    }
    return pending;
}

void watchers_set_scan(void (*scan)())
{
    scan_action = scan;
}

void cups_events_init()
{
    if (!devs_subscribed())
        devs_subscribe();
    cups_event_timer.reset(event_new(ev_base, -1, 0, cups_events_cb, nullptr));
    if (!cups_event_timer || event_add(cups_event_timer.get(), &CUPS_POLL_IDLE) != 0)
        LOGW("unable to create the printer event timer");
}

void plug_event_init()
{
    const int plug_fd = udev_open();
    if (plug_fd < 0) {
        LOGW("no mechanism for hotplug notification");
        return;
    }
    plug_event.reset(event_new(ev_base, plug_fd, EV_READ | EV_PERSIST, plug_event_cb, nullptr));
    if (!plug_event) {
        LOGW("unable to create hotplug event");
        return;
    }
    if (event_add(plug_event.get(), nullptr) != 0) {
        LOGW("unable to add hotplug event");
        return;
    }
    plug_timer.reset(event_new(ev_base, -1, 0, rescan_deferred_cb, nullptr));
    if (!plug_timer)
        LOGW("unable to create hotplug timer");
}

void watchers_stop()
{
    plug_event.reset();
    plug_timer.reset();
    cups_event_timer.reset();
    scan_retry.cancel();
    udev_close();
    devs_unsubscribe();
}
