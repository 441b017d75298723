// The scheduler's printer events of this process: a subscription, kept
// alive and made again when it is gone, and the events polled from it,
// each noted for the registry's next rescan.
#include "printer-events.h"

#include "devs.h"
#include "handles.h"
#include "log.h"
#include "scheduler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

namespace {

// The printer-event subscription of this client process.
int subscription_id = 0;
int last_sequence = 0;
time_t lease_end = 0;
// A failure was reported and nothing has worked since: report no more.
bool subscription_failing = false;
constexpr int LEASE_SECONDS = 300;
constexpr int RENEW_BEFORE = 60;
constexpr const char *SERVER_URI = "ipp://localhost/";

// True when this client's default printer, as CUPS gives it now (its own
// option files first, then the scheduler's default), is not the one the
// registry has. False when CUPS cannot be asked.
bool default_moved()
{
    dest_ptr now(cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
    if (!now)
        return devs_default_dest() && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    return !devs_is_default(now.get());
}

// A request about the server's subscriptions, with its operation
// attributes; the caller adds the rest.
ipp_t *subscription_request(ipp_op_t operation)
{
    ipp_t *request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, SERVER_URI);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
}

// Sends a request on the default connection; the response, or null when
// there is none or it reports an error.
ipp_ptr send_request(ipp_t *request)
{
    ipp_ptr response(cupsDoRequest(scheduler(), request, "/"));
    if (response && !ipp_succeeded(cupsLastError()))
        response.reset();
    return response;
}

// Failures are warned about once, until something works again.
#define SUBSCRIPTION_FAILURE(what)                                                                 \
    do {                                                                                           \
        if (subscription_failing) {                                                                \
            LOGD("%s: %s", what, cupsLastErrorString());                                           \
        } else {                                                                                   \
            subscription_failing = true;                                                           \
            LOGW("%s: %s", what, cupsLastErrorString());                                           \
        }                                                                                          \
    } while (0)

bool renew_subscription()
{
    ipp_t *request = subscription_request(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                  subscription_id);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  LEASE_SECONDS);
    if (!send_request(request))
        return false;
    lease_end = time(nullptr) + LEASE_SECONDS;
    return true;
}

} // namespace

int devs_subscribe()
{
    static const char *const events[] = {"printer-added", "printer-deleted", "printer-modified",
                                         "printer-config-changed", "printer-state-changed"};
    ipp_t *request = subscription_request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(std::size(events)), nullptr, events);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  LEASE_SECONDS);
    ipp_ptr response = send_request(request);
    ipp_attribute_t *id = response ? ippFindAttribute(response.get(), "notify-subscription-id",
                                                      IPP_TAG_INTEGER)
                                   : nullptr;
    if (!id) {
        SUBSCRIPTION_FAILURE("unable to subscribe to printer events");
        return -1;
    }
    subscription_id = ippGetInteger(id, 0);
    last_sequence = 0;
    lease_end = time(nullptr) + LEASE_SECONDS;
    subscription_failing = false;
    LOGD("subscription %d", subscription_id);
    return 0;
}

namespace {

// One event as the scheduler reported it.
struct printer_event {
    std::string event, printer;
};

// Notes what one event means for the registry; true when it calls for a
// rescan. A new default printer shows as state changes of the queues
// concerned, so those of the default queue (or of any queue when there is
// no default) set `default_suspect`; other state changes, such as those of
// jobs, mean nothing here.
bool handle_printer_event(const printer_event &e, bool *default_suspect)
{
    LOGD("printer event %s '%s'", e.event.c_str(), e.printer.c_str());
    if (e.event == "printer-state-changed") {
        const cups_dest_t *def = devs_default_dest();
        *default_suspect |= !def || e.printer == def->name;
        return false;
    }
    if (!e.printer.empty() && (e.event == "printer-modified" || e.event == "printer-config-changed"))
        devs_mark_changed(e.printer);
    return true;
}

} // namespace

int devs_poll_events()
{
    // A subscription made anew (the scheduler was restarted and forgot the
    // last, or its lease ran out) has none of the events in between, nor
    // has one that could not be asked for a while (the scheduler down):
    // they count as one, so that the printers are read again.
    bool fresh = subscription_failing;
    if (subscription_id == 0) {
        if (devs_subscribe() != 0)
            return -1;
        fresh = true;
    }
    if (time(nullptr) >= lease_end - RENEW_BEFORE && !renew_subscription()) {
        subscription_id = 0;
        if (devs_subscribe() != 0)
            return -1;
        fresh = true;
    }
    ipp_t *request = subscription_request(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                  subscription_id);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                  last_sequence + 1);
    ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 0);
    ipp_ptr response = send_request(request);
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            subscription_id = 0;
        SUBSCRIPTION_FAILURE("unable to get printer events");
        return -1;
    }
    subscription_failing = false;
    // Each event is a group of its own; a group ends at an attribute of
    // another group or at the separator between two groups.
    printer_event current;
    int events = 0;
    bool default_suspect = false;
    auto handle = [&](const printer_event &e) {
        if (!e.event.empty() && handle_printer_event(e, &default_suspect))
            ++events;
    };
    for (ipp_attribute_t *a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char *name = ippGetName(a);
        if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || !name) {
            handle(current);
            current = {};
            continue;
        }
        if (std::strcmp(name, "notify-sequence-number") == 0) {
            last_sequence = std::max(last_sequence, ippGetInteger(a, 0));
        } else if (std::strcmp(name, "notify-subscribed-event") == 0) {
            if (const char *v = ippGetString(a, 0, nullptr))
                current.event = v;
        } else if (std::strcmp(name, "printer-name") == 0) {
            if (const char *v = ippGetString(a, 0, nullptr))
                current.printer = v;
        }
    }
    handle(current);
    if (default_suspect && default_moved())
        ++events;
    return fresh ? std::max(events, 1) : events;
}

bool devs_subscribed()
{
    return subscription_id != 0;
}

void devs_unsubscribe()
{
    if (subscription_id == 0)
        return;
    ipp_t *request = subscription_request(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                  subscription_id);
    if (!send_request(request))
        LOGW("unable to cancel the subscription %d: %s", subscription_id, cupsLastErrorString());
    subscription_id = 0;
}
