// Printer registry of a client process: the CUPS destinations offered to
// the client, kept current by rescans and the scheduler's printer events.
#include "devs.h"

#include "bounds.h"
#include "handles.h"
#include "log.h"
#include "printer-offer.h"
#include "queue-info.h"
#include "reading.h"
#include "scheduler.h"
#include "user-options.h"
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

// One printer. The registry owns its records through the forward links;
// `prev` points at the link that owns this record.
struct dev {
    std::unique_ptr<dev> next;
    std::unique_ptr<dev> *prev = nullptr;
    uint32_t id = 0;
    std::string name;
    std::unique_ptr<uint8_t, free_deleter> caps;
    int32_t caps_len = 0;
    dest_ptr dest;
    // Fetched when first needed where the capability record came from the
    // shared reading.
    mutable dinfo_ptr dinfo;
    // Reported by the enumeration under way.
    bool seen = false;
};

namespace {

owning_list<dev> dev_list;
uint32_t last_dev_id = 0;
// The level of the lines that tell printers found, changed and removed.
int change_level = LEVEL_INFO;
// Which printers are offered.
devs_offer offer;
// The scan under way was stopped by a record that could not be built.
bool enum_stopped = false;

void free_dev(std::unique_ptr<dev> d)
{
    d.reset();
}

// Who is told of the registry's changes.
devs_plug_fn notify_plug = [](uint32_t, const char *, int, const uint8_t *, int32_t) {};
devs_unplug_fn notify_unplug = [](uint32_t) {};
devs_removal_fn printer_gone = [](dev *) {};

// Announces a removal while the record is linked, then drops it. Its open
// jobs went with the queue in CUPS; they end first.
void remove_dev(dev *d)
{
    LOG_AT(change_level, "'%s' removed", d->name.c_str());
    printer_gone(d);
    notify_unplug(d->id);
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

// Gives a record its destination: the copy, the information made from that
// copy (the information refers into it) and the capability record. Null, or
// what failed for the caller to log; the record may then hold part of it.
const char *read_dest(dev *d, dest_ptr dest, dinfo_ptr dinfo, const std::string *shared_caps = nullptr)
{
    d->dest = std::move(dest);
    if (!d->dest)
        return "unable to copy";
    if (shared_caps) {
        // The whole block: the record and its appendix of media keywords.
        const auto *block = reinterpret_cast<const uint8_t *>(shared_caps->data());
        const int64_t length = caps_length_in_block(block, shared_caps->size());
        if (length < 0)
            return "unable to get caps";
        auto *caps = static_cast<uint8_t *>(std::malloc(shared_caps->size()));
        if (!caps)
            return "no free memory";
        std::memcpy(caps, block, shared_caps->size());
        d->caps.reset(caps);
        d->caps_len = static_cast<int32_t>(length);
        return nullptr;
    }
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

std::unique_ptr<dev> alloc_dev(dest_ptr dest, dinfo_ptr dinfo, const std::string *shared_caps)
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
    if (const char *failed = read_dest(d.get(), std::move(dest), std::move(dinfo), shared_caps)) {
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

// Reads a changed queue again (from a reading's capability record where
// `shared_caps` gives one). When its record (default flag or capability
// record) differs from the one the clients have, they are told that the
// printer went and came back under a new identifier; otherwise nothing is
// sent. Its open jobs stay with it. False when it could not be read: the
// record stays as it was.
bool reread_dev(dev *d, dest_ptr dest, dinfo_ptr dinfo, const std::string *shared_caps = nullptr)
{
    dev fresh;
    if (const char *failed = read_dest(&fresh, std::move(dest), std::move(dinfo), shared_caps)) {
        LOGE("%s '%s'", failed, d->name.c_str());
        return false;
    }
    // The records as told: a record read here may have room behind its
    // block that one from a reading has not.
    const size_t told = caps_block_size(d->caps.get(), static_cast<uint32_t>(d->caps_len));
    const bool same = fresh.dest->is_default == d->dest->is_default &&
                      caps_block_size(fresh.caps.get(), static_cast<uint32_t>(fresh.caps_len)) == told &&
                      std::memcmp(fresh.caps.get(), d->caps.get(), told) == 0;
    uint32_t id = d->id;
    if (!same && !take_dev_id(&id))
        return false;
    std::swap(d->dest, fresh.dest);
    // A record from a reading comes without the queue's information: what
    // the process read of it stays while the record is the same.
    if (fresh.dinfo || !same)
        std::swap(d->dinfo, fresh.dinfo);
    std::swap(d->caps, fresh.caps);
    std::swap(d->caps_len, fresh.caps_len);
    if (same)
        return true;
    LOG_AT(change_level, "'%s' changed %i", d->name.c_str(), d->dest->is_default);
    const uint32_t old_id = d->id;
    d->id = id;
    notify_unplug(old_id);
    notify_plug(d->id, d->name.c_str(), d->dest->is_default, d->caps.get(), d->caps_len);
    return true;
}

// One destination as the enumeration reported it, with its information
// when the scan needs it.
struct found_dest {
    unsigned flags = 0;
    dest_ptr dest;
    dinfo_ptr dinfo;
    bool wants_info = false;
    // The capability record of the shared reading, where it holds for
    // this destination.
    const std::string *shared_caps = nullptr;
};

// True for a destination this client process offers.
bool offered(const cups_dest_t *dest)
{
    return offer_takes(offer, dest);
}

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
// requests at a time.
void fetch_infos(std::vector<found_dest> &found)
{
    std::vector<info_wanted> wanted;
    for (auto &f : found)
        if (f.wants_info && f.dest)
            wanted.push_back({f.dest.get(), &f.dinfo});
    fetch_queue_infos(wanted, scan_requests);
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
    // A printer no longer offered is not seen: the sweep removes it.
    if (!offered(f.dest.get()))
        return true;
    if (d) {
        d->seen = true;
        if (f.wants_info) {
            const std::string name = f.dest->name;
            if (!reread_dev(d, std::move(f.dest), std::move(f.dinfo)))
                changed_queues.insert(name);
        } else if (f.shared_caps) {
            // A later reading: its record, compared with the one told.
            reread_dev(d, std::move(f.dest), nullptr, f.shared_caps);
        }
        return true;
    }
    const int is_default = f.dest->is_default;
    std::unique_ptr<dev> added = alloc_dev(std::move(f.dest), std::move(f.dinfo), f.shared_caps);
    if (!added) {
        enum_stopped = true;
        return false;
    }
    added->seen = true;
    dev *rec = dev_list.append(std::move(added));
    LOG_AT(change_level, "'%s' found %i", rec->name.c_str(), is_default);
    notify_plug(rec->id, rec->name.c_str(), rec->dest->is_default, rec->caps.get(), rec->caps_len);
    return true;
}

} // namespace

namespace {
bool scan_complete = true;

// A scan's start: no printer seen yet.
void unsee_all()
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        d->seen = false;
}

// After a complete scan: a printer it did not see is gone.
void sweep_unseen()
{
    if (enum_stopped)
        return;
    for (dev *d = dev_list.first.get(); d;) {
        dev *next = d->next.get();
        if (!d->seen)
            remove_dev(d);
        d = next;
    }
}
} // namespace

bool devs_scan_complete()
{
    return scan_complete;
}

int devs_rescan()
{
    unsee_all();
    enum_stopped = false;
    rereading.swap(changed_queues);
    changed_queues.clear();
    // The destinations first, in the order CUPS reports them. The library
    // also reports success when its request failed: when the server could
    // not be reached, or did not answer in time. An enumeration that found
    // nothing failed unless the server itself said it has no queues.
    std::vector<found_dest> found;
    const bool failed =
        cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, devs_enum_cb,
                      &found) == 0 ||
        (found.empty() && !ipp_succeeded(cupsLastError()) &&
         cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND);
    if (!failed) {
        // Then the information of new and changed queues, several at once,
        // and then the registry, in the order of the enumeration.
        for (auto &f : found)
            if (f.dest && !(f.flags & CUPS_DEST_FLAGS_REMOVED) && offered(f.dest.get())) {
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
    scan_complete = !failed && !enum_stopped && changed_queues.empty();
    if (failed) {
        const std::string unreachable = scheduler_unreachable_reason(static_cast<int>(limits().cups_timeout) * 1000);
        LOGE("unable to enumerate: CUPS at %s: %s", cupsServer(),
             unreachable.empty() ? cupsLastErrorString() : unreachable.c_str());
        return -1;
    }
    // CUPS reports removals only for printers found on the network; a queue
    // that a complete enumeration no longer lists is gone as well.
    sweep_unseen();
    return 0;
}

namespace {

using option_list = std::vector<std::pair<std::string, std::string>>;

option_list sorted_options(const cups_dest_t *dest)
{
    option_list options;
    options.reserve(static_cast<size_t>(std::max(dest->num_options, 0)));
    for (int i = 0; i < dest->num_options; ++i)
        options.emplace_back(dest->options[i].name, dest->options[i].value);
    std::sort(options.begin(), options.end());
    return options;
}

bool same_name(const reading_dest &r, const cups_dest_t *dest)
{
    return r.name == dest->name &&
           (r.instance ? dest->instance && *r.instance == dest->instance : !dest->instance);
}

// The destinations of a reading, as an array of the CUPS library's.
bool fill_dests(const printer_reading &r, cups_dests &out)
{
    for (const auto &rd : r.dests) {
        cups_dest_t one{};
        one.name = const_cast<char *>(rd.name.c_str());
        one.instance = rd.instance ? const_cast<char *>(rd.instance->c_str()) : nullptr;
        one.is_default = rd.is_default;
        for (const auto &[name, value] : rd.options)
            one.num_options = cupsAddOption(name.c_str(), value.c_str(), one.num_options, &one.options);
        const int count = cupsCopyDest(&one, out.count, &out.dests);
        cupsFreeOptions(one.num_options, one.options);
        if (count != out.count + 1)
            return false;
        out.count = count;
    }
    return true;
}

} // namespace

int devs_scan_from(const printer_reading &r)
{
    cups_dests dests;
    if (!fill_dests(r, dests)) {
        LOGD("reading not taken: a destination could not be copied");
        return 1;
    }
    if (!apply_user_options(dests.count, &dests.dests)) {
        LOGD("reading not taken: the user's options are read with the destinations");
        return 1;
    }
    const int count = dests.count;
    // A destination the user's options leave as the reading has it keeps
    // the reading's capability record; one they add or change is read
    // here, as a scan of this process's own would.
    std::vector<found_dest> found;
    found.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cups_dest_t *copy = nullptr;
        if (cupsCopyDest(&dests.dests[i], 0, &copy) != 1)
            copy = nullptr;
        found_dest f{0, dest_ptr(copy), nullptr, false, nullptr};
        if (f.dest && offered(f.dest.get())) {
            const option_list options = sorted_options(f.dest.get());
            for (const auto &rd : r.dests)
                if (same_name(rd, f.dest.get())) {
                    if (rd.options == options)
                        f.shared_caps = &rd.caps;
                    break;
                }
            f.wants_info = !f.shared_caps;
        }
        found.push_back(std::move(f));
    }
    enum_stopped = false;
    fetch_infos(found);
    for (auto &f : found)
        if (!apply_found(f))
            break;
    scan_complete = !enum_stopped;
    return 0;
}

int devs_apply_reading(const printer_reading &r)
{
    unsee_all();
    if (devs_scan_from(r) != 0)
        return 1;
    // As after a complete scan of this process's own: what the reading no
    // longer has is gone.
    sweep_unseen();
    return 0;
}

bool devs_export(printer_reading &out)
{
    if (!scan_complete)
        return false;
    out.dests.clear();
    for (const dev *d = dev_list.first.get(); d; d = d->next.get()) {
        reading_dest rd;
        rd.name = d->dest->name;
        if (d->dest->instance)
            rd.instance = d->dest->instance;
        rd.is_default = d->dest->is_default != 0;
        rd.options = sorted_options(d->dest.get());
        rd.caps.assign(reinterpret_cast<const char *>(d->caps.get()),
                       caps_block_size(d->caps.get(), static_cast<uint32_t>(d->caps_len)));
        out.dests.push_back(std::move(rd));
    }
    return true;
}

const cups_dest_t *devs_default_dest()
{
    const dev *d = default_dev();
    return d ? d->dest.get() : nullptr;
}

bool devs_is_default(const cups_dest_t *dest)
{
    const dev *d = default_dev();
    return d && find_by_dest(dest) == d;
}

void devs_mark_changed(const std::string &queue)
{
    changed_queues.insert(queue);
}

void devs_set_offer(devs_offer o)
{
    offer = std::move(o);
}

void devs_set_change_level(int level)
{
    change_level = level;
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

dev *find_dev(uint32_t id)
{
    for (dev *d = dev_list.first.get(); d; d = d->next.get())
        if (d->id == id)
            return d;
    return nullptr;
}

cups_dest_t *dev_dest(const dev *d)
{
    return d->dest.get();
}

cups_dinfo_t *dev_dinfo(const dev *d)
{
    if (!d->dinfo) {
        d->dinfo = fetch_queue_info(d->dest.get());
        if (!d->dinfo)
            LOGE("unable to copy info '%s': %s", d->name.c_str(), cupsLastErrorString());
    }
    return d->dinfo.get();
}

const uint8_t *dev_caps(const dev *d)
{
    return d->caps.get();
}

const char *dev_name(const dev *d)
{
    return d->name.c_str();
}

void devs_set_notices(devs_plug_fn plug, devs_unplug_fn unplug)
{
    notify_plug = plug;
    notify_unplug = unplug;
}

void devs_set_removal_hook(devs_removal_fn hook)
{
    printer_gone = hook;
}

int dev_get_surface(uint32_t printer_id, const uint8_t *query, uint8_t *reply)
{
    dev *d = find_dev(printer_id);
    if (!d) {
        LOGW("unable to find printer");
        return -1;
    }
    cups_dinfo_t *dinfo = dev_dinfo(d);
    if (!dinfo)
        return -1;
    fill_phys_surface_info(dev_dest(d), dinfo, query, dev_caps(d), reply);
    return 0;
}
