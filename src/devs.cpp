// Printer registry and print jobs of a client process.
#include "devs.h"

#include "image.h"
#include "log.h"
#include "net.h"
#include "windows.h"

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct dests_deleter {
    void operator()(cups_dest_t *d) const { cupsFreeDests(1, d); }
};
struct dinfo_deleter {
    void operator()(cups_dinfo_t *d) const { cupsFreeDestInfo(d); }
};
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

struct http_closer {
    void operator()(http_t *h) const { httpClose(h); }
};
using http_ptr = std::unique_ptr<http_t, http_closer>;

// A list that owns its records through their forward links; each record's
// `prev` points at the link that owns it. Records are appended at the tail.
template <typename T>
struct owning_list {
    std::unique_ptr<T> first;
    std::unique_ptr<T> *last = &first;

    T *append(std::unique_ptr<T> item)
    {
        item->prev = last;
        *last = std::move(item);
        T *added = last->get();
        last = &added->next;
        return added;
    }

    std::unique_ptr<T> unlink(T *item)
    {
        if (last == &item->next)
            last = item->prev;
        std::unique_ptr<T> self = std::move(*item->prev);
        *item->prev = std::move(item->next);
        if (*item->prev)
            (*item->prev)->prev = item->prev;
        item->prev = nullptr;
        return self;
    }
};

// CUPS options and their count, released together.
struct cups_options {
    int count = 0;
    cups_option_t *options = nullptr;
    cups_options() = default;
    cups_options(const cups_options &) = delete;
    cups_options &operator=(const cups_options &) = delete;
    ~cups_options() { cupsFreeOptions(count, options); }
};

} // namespace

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
    // Where its pages are painted: the job's paper and orientation.
    ps_page_area area;
    // A release that waits until the document is complete.
    bool release_pending = false;
    // The job's own connection, which carries its document.
    http_ptr http;
};

// One printer. The registry owns its records through the forward links;
// `prev` points at the link that owns this record.
struct dev {
    std::unique_ptr<dev> next;
    std::unique_ptr<dev> *prev = nullptr;
    uint32_t id = 0;
    std::string name;
    std::unique_ptr<uint8_t, free_deleter> caps;
    int32_t caps_len = 0;
    std::unique_ptr<cups_dest_t, dests_deleter> dest;
    std::unique_ptr<cups_dinfo_t, dinfo_deleter> dinfo;
    // Open jobs; dropped with the printer.
    owning_list<job> jobs;
    // Reported by the enumeration under way.
    bool seen = false;
};

namespace {

owning_list<dev> dev_list;
uint32_t last_dev_id = 0;
// The scan under way was stopped by a record that could not be built.
bool enum_stopped = false;

void free_dev(std::unique_ptr<dev> d)
{
    d.reset();
}

void end_job(job *j, int8_t status);

// Announces a removal while the record is linked, then drops it. Its open
// jobs went with the queue in CUPS; their clients are told so first.
void remove_dev(dev *d)
{
    LOGI("'%s' removed", d->name.c_str());
    while (job *j = d->jobs.first.get())
        end_job(j, STATUS_JOB_CANCELED);
    net_notify_unplug(d->id);
    free_dev(dev_list.unlink(d));
}

bool same_instance(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return std::strcmp(a, b) == 0;
}

dev *find_by_dest(const cups_dest_t *dest)
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        if (std::strcmp(d->dest->name, dest->name) == 0 &&
            same_instance(d->dest->instance, dest->instance))
            return d;
    return nullptr;
}

// The printer the registry has as the default, or null.
const dev *default_dev()
{
    for (const dev *d = dev_list.first.get(); d; d = d->next.get())
        if (d->dest->is_default)
            return d;
    return nullptr;
}

// True when this client's default printer, as CUPS gives it now (its own
// option files first, then the scheduler's default), is not the one the
// registry has. False when CUPS cannot be asked.
bool default_moved()
{
    std::unique_ptr<cups_dest_t, dests_deleter> now(
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr));
    const dev *def = default_dev();
    if (!now)
        return def && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    return !def || std::strcmp(now->name, def->dest->name) != 0 ||
           !same_instance(now->instance, def->dest->instance);
}

bool id_in_use(uint32_t id)
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        if (d->id == id)
            return true;
    return false;
}

// Takes the next free identifier; false when every one is in use.
bool take_dev_id(uint32_t *id)
{
    uint32_t candidate = last_dev_id + 1;
    while (id_in_use(candidate)) {
        ++candidate;
        if (candidate == last_dev_id) {
            LOGE("unable to generate id");
            return false;
        }
    }
    *id = last_dev_id = candidate;
    return true;
}

using dest_ptr = std::unique_ptr<cups_dest_t, dests_deleter>;
using dinfo_ptr = std::unique_ptr<cups_dinfo_t, dinfo_deleter>;

// Gives a record its destination: the copy, the information made from that
// copy (the information refers into it) and the capability record. Null, or
// what failed for the caller to log; the record may then hold part of it.
const char *read_dest(dev *d, dest_ptr dest, dinfo_ptr dinfo)
{
    d->dest = std::move(dest);
    if (!d->dest)
        return "unable to copy";
    d->dinfo = std::move(dinfo);
    if (!d->dinfo)
        return "unable to copy info";
    uint8_t *caps = nullptr;
    uint32_t caps_len = 0;
    if (get_caps(d->dest.get(), d->dinfo.get(), &caps, &caps_len) != 0 || caps_len > INT32_MAX) {
        std::free(caps);
        return "unable to get caps";
    }
    d->caps.reset(caps);
    d->caps_len = static_cast<int32_t>(caps_len);
    return nullptr;
}

std::unique_ptr<dev> alloc_dev(dest_ptr dest, dinfo_ptr dinfo)
{
    std::unique_ptr<dev> d;
    try {
        d = std::make_unique<dev>();
    } catch (const std::bad_alloc &) {
        LOGE("no free memory");
        return nullptr;
    }
    if (!take_dev_id(&d->id))
        return nullptr;
    try {
        d->name = dest->instance ? std::string(dest->name) + "/" + dest->instance : dest->name;
    } catch (const std::bad_alloc &) {
        LOGE("no free memory");
        return nullptr;
    }
    if (const char *failed = read_dest(d.get(), std::move(dest), std::move(dinfo))) {
        LOGE("%s", failed);
        return nullptr;
    }
    return d;
}

// Queues CUPS reported as changed since the last scan, by queue name.
std::set<std::string> changed_queues;
// Those the scan under way re-reads.
std::set<std::string> rereading;

// A queue is read again when CUPS reported it changed, or when the
// enumeration gives it another default flag than the record has.
bool wants_reread(const dev *d, const cups_dest_t *dest)
{
    return rereading.count(dest->name) != 0 || dest->is_default != d->dest->is_default;
}

// Reads a changed queue again. When its record (default flag or
// capability record) differs from the one the clients have, they are told
// that the printer went and came back under a new identifier; otherwise
// nothing is sent. Its open jobs stay with it. False when it could not be
// read: the record stays as it was.
bool reread_dev(dev *d, dest_ptr dest, dinfo_ptr dinfo)
{
    dev fresh;
    if (const char *failed = read_dest(&fresh, std::move(dest), std::move(dinfo))) {
        LOGE("%s '%s'", failed, d->name.c_str());
        return false;
    }
    const bool same = fresh.dest->is_default == d->dest->is_default &&
                      fresh.caps_len == d->caps_len &&
                      std::memcmp(fresh.caps.get(), d->caps.get(), static_cast<size_t>(d->caps_len)) == 0;
    uint32_t id = d->id;
    if (!same && !take_dev_id(&id))
        return false;
    std::swap(d->dest, fresh.dest);
    std::swap(d->dinfo, fresh.dinfo);
    std::swap(d->caps, fresh.caps);
    std::swap(d->caps_len, fresh.caps_len);
    if (same)
        return true;
    LOGI("'%s' changed %i", d->name.c_str(), d->dest->is_default);
    const uint32_t old_id = d->id;
    d->id = id;
    net_notify_unplug(old_id);
    net_notify_plug(d->id, d->name.c_str(), d->dest->is_default, d->caps.get(), d->caps_len);
    return true;
}

// One destination as the enumeration reported it, with its information
// when the scan needs it.
struct found_dest {
    unsigned flags = 0;
    dest_ptr dest;
    dinfo_ptr dinfo;
    bool wants_info = false;
};

int devs_enum_cb(void *user_data, unsigned flags, cups_dest_t *dest)
{
    auto *found = static_cast<std::vector<found_dest> *>(user_data);
    cups_dest_t *copy = nullptr;
    if (cupsCopyDest(dest, 0, &copy) != 1)
        copy = nullptr;
    try {
        found->push_back({flags, dest_ptr(copy), nullptr, false});
    } catch (const std::bad_alloc &) {
        cupsFreeDests(1, copy);
        LOGE("no free memory");
        return 0;
    }
    return 1;
}

// Requests to the scheduler in flight at most while information is fetched.
unsigned scan_requests = DEFAULT_SCAN_REQUESTS;

// Fetches the information of the destinations that need it, several
// requests at a time: each thread asks over a connection of its own (the
// CUPS library's default connection is one per thread) and touches only
// its own entries.
void fetch_infos(std::vector<found_dest> &found)
{
    std::vector<found_dest *> wanted;
    for (auto &f : found)
        if (f.wants_info && f.dest)
            wanted.push_back(&f);
    // The information, and the loaded media, which the library asks for at
    // the first lookup of loaded media and then keeps for half a minute.
    auto fetch_one = [](found_dest *f) {
        f->dinfo.reset(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, f->dest.get()));
        if (f->dinfo)
            cupsFindDestReady(CUPS_HTTP_DEFAULT, f->dest.get(), f->dinfo.get(), "media");
    };
    const size_t threads = std::min<size_t>(scan_requests, wanted.size());
    if (threads <= 1) {
        for (found_dest *f : wanted)
            fetch_one(f);
        return;
    }
    std::atomic<size_t> next{0};
    auto fetch = [&] {
        for (size_t i; (i = next++) < wanted.size();)
            fetch_one(wanted[i]);
    };
    std::vector<std::thread> pool;
    try {
        for (size_t i = 0; i < threads; ++i)
            pool.emplace_back(fetch);
    } catch (const std::system_error &) {
        // Fewer threads than asked for: the ones running (or this one) do it.
    }
    if (pool.empty())
        fetch();
    for (auto &t : pool)
        t.join();
    // A busy scheduler may have refused the extra connections (its limit of
    // clients): what they could not fetch is asked for again over this
    // thread's connection, one at a time, as a scan without them would.
    for (found_dest *f : wanted)
        if (!f->dinfo)
            fetch_one(f);
}

// Brings the registry up to date with one reported destination, as the
// enumeration gave them: false stops the scan there.
bool apply_found(found_dest &f)
{
    if (!f.dest) {
        LOGE("unable to copy");
        enum_stopped = true;
        return false;
    }
    dev *d = find_by_dest(f.dest.get());
    if (f.flags & CUPS_DEST_FLAGS_REMOVED) {
        if (d)
            remove_dev(d);
        return true;
    }
    if (d) {
        d->seen = true;
        if (f.wants_info) {
            const std::string name = f.dest->name;
            if (!reread_dev(d, std::move(f.dest), std::move(f.dinfo)))
                changed_queues.insert(name);
        }
        return true;
    }
    const int is_default = f.dest->is_default;
    std::unique_ptr<dev> added = alloc_dev(std::move(f.dest), std::move(f.dinfo));
    if (!added) {
        enum_stopped = true;
        return false;
    }
    added->seen = true;
    dev *rec = dev_list.append(std::move(added));
    LOGI("'%s' found %i", rec->name.c_str(), is_default);
    net_notify_plug(rec->id, rec->name.c_str(), rec->dest->is_default, rec->caps.get(),
                    rec->caps_len);
    return true;
}

} // namespace

int devs_rescan()
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        d->seen = false;
    enum_stopped = false;
    rereading.swap(changed_queues);
    changed_queues.clear();
    // The destinations first, in the order CUPS reports them. The library
    // also reports success when it could not reach the server at all; an
    // enumeration that found nothing because the server was not available
    // failed as well.
    std::vector<found_dest> found;
    const bool failed =
        cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, devs_enum_cb,
                      &found) == 0 ||
        (found.empty() && cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE);
    if (!failed) {
        // Then the information of new and changed queues, several at once,
        // and then the registry, in the order of the enumeration.
        for (auto &f : found)
            if (f.dest && !(f.flags & CUPS_DEST_FLAGS_REMOVED)) {
                const dev *d = find_by_dest(f.dest.get());
                f.wants_info = !d || wants_reread(d, f.dest.get());
            }
        fetch_infos(found);
        for (auto &f : found)
            if (!apply_found(f))
                break;
    }
    // Changed queues an incomplete scan may not have reached wait for the next.
    if (failed || enum_stopped)
        changed_queues.insert(rereading.begin(), rereading.end());
    rereading.clear();
    if (failed) {
        LOGE("unable to enumerate");
        return -1;
    }
    // CUPS reports removals only for printers found on the network; a queue
    // that a complete enumeration no longer lists is gone as well.
    if (!enum_stopped) {
        for (dev *d = dev_list.first.get(); d;) {
            dev *next = d->next.get();
            if (!d->seen)
                remove_dev(d);
            d = next;
        }
    }
    return 0;
}

void devs_set_scan_requests(unsigned requests)
{
    scan_requests = std::clamp(requests, 1u, MAX_SCAN_REQUESTS);
}

int devs_map(devs_map_cb cb, void *user_data)
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        if (cb(d->id, d->name.c_str(), d->dest->is_default, d->caps.get(), d->caps_len,
               user_data) != 0)
            return -1;
    return 0;
}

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

using ipp_ptr = std::unique_ptr<ipp_t, decltype(&ippDelete)>;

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
    ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
    if (response && cupsLastError() > IPP_STATUS_OK_CONFLICTING)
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
        const dev *def = default_dev();
        *default_suspect |= !def || e.printer == def->dest->name;
        return false;
    }
    if (!e.printer.empty() && (e.event == "printer-modified" || e.event == "printer-config-changed"))
        changed_queues.insert(e.printer);
    return true;
}

} // namespace

int devs_poll_events()
{
    if (subscription_id == 0 && devs_subscribe() != 0)
        return -1;
    if (time(nullptr) >= lease_end - RENEW_BEFORE && !renew_subscription()) {
        // The subscription is gone (the scheduler forgot it, or its lease
        // ran out): start a new one.
        subscription_id = 0;
        if (devs_subscribe() != 0)
            return -1;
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
    return events;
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

dev *find_dev(uint32_t id)
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        if (d->id == id)
            return d;
    return nullptr;
}

namespace {

// Two uppercase hexadecimal digits for every byte value.
struct hex_pairs {
    char digits[512];
    constexpr hex_pairs() : digits()
    {
        constexpr char hex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            digits[2 * b] = hex[b >> 4];
            digits[2 * b + 1] = hex[b & 15];
        }
    }
};
constexpr hex_pairs hex_table;

constexpr size_t PS_LINE_BYTES = 96;                    // 32 pixels
constexpr size_t PS_LINE_CHARS = 2 * PS_LINE_BYTES + 1; // digits and a line feed
constexpr size_t PS_LINES_PER_WRITE = 128;
constexpr char PS_TAIL[] = "\nshowpage\ngrestore\n";

// A memory stream whose buffer is sized up front for the whole page, so
// that the text is written once instead of being copied on every growth.
struct page_buffer {
    char *data = nullptr;
    size_t size = 0, capacity = 0;
};

ssize_t page_buffer_write(void *cookie, const char *buf, size_t n)
{
    auto *b = static_cast<page_buffer *>(cookie);
    if (n > b->capacity - b->size) {
        size_t want = std::max(b->capacity * 2, b->size + n);
        auto *grown = static_cast<char *>(std::realloc(b->data, want));
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        b->data = grown;
        b->capacity = want;
    }
    std::memcpy(b->data + b->size, buf, n);
    b->size += n;
    return static_cast<ssize_t>(n);
}

FILE *open_page_stream(page_buffer *b, size_t expected)
{
    b->data = static_cast<char *>(std::malloc(expected));
    if (!b->data)
        return nullptr;
    b->capacity = expected;
    cookie_io_functions_t io{nullptr, page_buffer_write, nullptr, nullptr};
    FILE *stream = fopencookie(b, "w", io);
    if (stream)
        setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

} // namespace

ps_page_area page_area_of_paper(int width, int length, bool landscape)
{
    auto points = [](int hundredths) {
        return static_cast<int>(std::lround(hundredths * 72.0 / 2540.0));
    };
    return {points(width), points(length), landscape};
}

int generate_ps_page(char **out_buf, size_t *out_len, const uint8_t *rgb, int width, int height,
                     const ps_page_area &area)
{
    int64_t n = int64_t{width} * height * 3;
    if (width < 0 || height < 0 || n > INT32_MAX) {
        LOGE("error: %i", -EOVERFLOW);
        return 1;
    }
    // Head (under 256 characters), digits, line feeds, tail.
    const int64_t lines = (n + static_cast<int64_t>(PS_LINE_BYTES) - 1) / static_cast<int64_t>(PS_LINE_BYTES);
    const auto expected = static_cast<size_t>(256 + 2 * n + lines + static_cast<int64_t>(sizeof PS_TAIL));
    page_buffer page;
    FILE *stream = open_page_stream(&page, expected);
    auto fail = [&](int err) {
        if (stream)
            std::fclose(stream);
        std::free(page.data);
        LOGE("error: %i", err);
        return 1;
    };
    if (!stream)
        return fail(-errno);
    // A landscape page is painted over the paper turned a quarter to the
    // left: its width runs up the paper, its top along the left edge.
    const int placed = area.landscape
                           ? std::fprintf(stream, "gsave\n%d 0 translate\n90 rotate\n%d %d scale\n",
                                          area.width, area.length, area.width)
                           : std::fprintf(stream, "gsave\n0 0 translate\n%d %d scale\n", area.width,
                                          area.length);
    if (placed < 0 ||
        std::fprintf(stream,
                     "%d %d 8\n[%d 0 0 -%d 0 %d]\n"
                     "{currentfile 3 string readhexstring pop} bind\nfalse 3 colorimage\n",
                     width, height, width, height, height) < 0)
        return fail(-errno);

    // Whole lines of 192 digits, several lines a write; the last line may
    // be shorter.
    char block[PS_LINE_CHARS * PS_LINES_PER_WRITE];
    size_t used = 0;
    for (int64_t pos = 0; pos < n;) {
        size_t count = static_cast<size_t>(std::min<int64_t>(PS_LINE_BYTES, n - pos));
        char *line = block + used;
        const uint8_t *in = rgb + pos;
        for (size_t i = 0; i < count; ++i)
            std::memcpy(line + 2 * i, hex_table.digits + 2 * in[i], 2);
        line[2 * count] = '\n';
        used += 2 * count + 1;
        pos += static_cast<int64_t>(count);
        if (used + PS_LINE_CHARS > sizeof block || pos == n) {
            if (std::fwrite(block, 1, used, stream) != used)
                return fail(-errno);
            used = 0;
        }
    }
    if (std::fputs(PS_TAIL, stream) < 0)
        return fail(-errno);
    int closed = std::fclose(stream);
    stream = nullptr;
    if (closed != 0)
        return fail(-errno);
    *out_buf = page.data;
    *out_len = page.size;
    return 0;
}

namespace {

// The document around its pages: header comments, and an empty prolog and
// setup section, into which CUPS's PostScript filter puts the job's
// features (paper, trays, duplex) ahead of the first page. Each page is
// preceded by a page comment; the trailer gives the page count.
constexpr char DOC_HEADER[] = "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n"
                              "%%BeginProlog\n%%EndProlog\n%%BeginSetup\n%%EndSetup\n";

char job_uri_buffer[1024];

job *find_job(net_client *client, uint32_t key)
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        for (job *j = d->jobs.first.get(); j; j = j->next.get())
            if (j->client == client && j->key == key)
                return j;
    return nullptr;
}

void free_job(std::unique_ptr<job> j)
{
    j.reset();
}

// Unlinks a job from its printer and releases it.
void drop_job(job *j)
{
    free_job(j->printer->jobs.unlink(j));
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
    ipp_status_t status = cupsCancelDestJob(http.get(), j->printer->dest.get(), j->cups_job_id);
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
    net_job_completed(client, key, status);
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
    ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"), ippDelete);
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
    ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"), ippDelete);
    if (!response) {
        LOGE("unable to do request: %d", static_cast<int>(operation));
        return;
    }
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        LOGE("unable to do request: %d: %s", static_cast<int>(operation), cupsLastErrorString());
}

void job_finish_and_free(job *j)
{
    char trailer[64];
    const int n = std::snprintf(trailer, sizeof trailer, "%%%%Trailer\n%%%%Pages: %u\n%%%%EOF\n",
                                j->pages_done);
    http_status_t written =
        cupsWriteRequestData(j->http.get(), trailer, static_cast<size_t>(std::max(n, 0)));
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i", static_cast<int>(written));
        fail_job(j, STATUS_JOB_FAILED);
        return;
    }
    ipp_status_t status =
        cupsFinishDestDocument(j->http.get(), j->printer->dest.get(), j->printer->dinfo.get());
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

} // namespace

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
        net_job_completed(client, key, STATUS_NO_PRINTER);
        return;
    }
    std::unique_ptr<job> j;
    try {
        j = std::make_unique<job>();
        j->title = title;
    } catch (const std::bad_alloc &) {
        LOGE("no free memory");
        net_job_completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    if (job_settings_to_options(d->dest.get(), d->dinfo.get(), settings, d->caps.get(),
                                &j->options.options, &j->options.count) != 0) {
        LOGE("unable to create options");
        net_job_completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    int paper_width = 0, paper_length = 0;
    job_paper_size(d->dest.get(), d->dinfo.get(), j->options.count, j->options.options,
                   &paper_width, &paper_length);
    j->area = page_area_of_paper(paper_width, paper_length, job_is_landscape(settings));
    j->printer = d;
    j->client = client;
    j->key = key;
    j->http = job_connect();
    if (!j->http) {
        LOGE("unable to connect: %s", cupsLastErrorString());
        net_job_completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    ipp_status_t status =
        cupsCreateDestJob(j->http.get(), d->dest.get(), d->dinfo.get(), &j->cups_job_id,
                          j->title.c_str(), j->options.count, j->options.options);
    if (status != IPP_STATUS_OK) {
        LOGE("unable to create: %i", static_cast<int>(status));
        net_job_completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    http_status_t started = cupsStartDestDocument(
        j->http.get(), d->dest.get(), d->dinfo.get(), j->cups_job_id, j->title.c_str(),
        CUPS_FORMAT_POSTSCRIPT, j->options.count, j->options.options, 1);
    if (started != HTTP_STATUS_CONTINUE) {
        LOGE("unable to start: %i", static_cast<int>(started));
        cancel_cups_job(j.get());
        net_job_completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    http_status_t written = cupsWriteRequestData(j->http.get(), DOC_HEADER, sizeof DOC_HEADER - 1);
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i", static_cast<int>(written));
        cancel_cups_job(j.get());
        net_job_completed(client, key, STATUS_JOB_FAILED);
        return;
    }
    LOGD("job_id %i: %d x %d points%s", j->cups_job_id, j->area.width, j->area.length,
         j->area.landscape ? ", landscape" : "");
    d->jobs.append(std::move(j));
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

    int width = 0, height = 0;
    uint8_t *rgb = image_to_rgb(data, length, &width, &height);
    if (!rgb) {
        LOGE("unable to convert");
        fail_job(j, STATUS_BAD_PAGE);
        return;
    }
    char *text = nullptr;
    size_t text_len = 0;
    int generated = generate_ps_page(&text, &text_len, rgb, width, height, j->area);
    std::free(rgb);
    if (generated != 0) {
        LOGE("unable to generate");
        fail_job(j, STATUS_BAD_PAGE);
        return;
    }
    std::unique_ptr<char, free_deleter> page_text(text);
    char comment[32];
    const int comment_len =
        std::snprintf(comment, sizeof comment, "%%%%Page: %u %u\n", j->pages_done, j->pages_done);
    http_status_t written =
        cupsWriteRequestData(j->http.get(), comment, static_cast<size_t>(std::max(comment_len, 0)));
    if (written == HTTP_STATUS_CONTINUE)
        written = cupsWriteRequestData(j->http.get(), page_text.get(), text_len);
    page_text.reset();
    if (written != HTTP_STATUS_CONTINUE) {
        LOGE("unable to write: %i", static_cast<int>(written));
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
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        for (job *j = d->jobs.first.get(); j;) {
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
    fill_phys_surface_info(d->dest.get(), d->dinfo.get(), query, d->caps.get(), reply);
    return 0;
}
