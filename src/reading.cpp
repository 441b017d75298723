// A reading of the scheduler's printers: the queue listing it is checked
// against, and its encoding.
#include "reading.h"

#include "cursor.h"

#include "handles.h"
#include "scheduler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <iterator>

// Asks the scheduler for its queues, judges whether two such listings prove that nothing changed,
// and turns a whole reading into bytes and back. A listing carries the scheduler's own time beside
// each queue's configuration time, and the comparison rests on both. The encoder and the decoder
// walk the same fields in the same order with no field tags between them, so a change to one needs
// the same change in the other. Integers keep the host's byte order, which suits processes of one
// machine.
scheduler_id current_scheduler()
{
    const char *server = cupsServer();
    return {server ? server : "", ippPort(), static_cast<int32_t>(cupsEncryption())};
}

// Gives nullopt when the scheduler could not be asked, but an empty listing when it answered that
// it has no queues; callers must keep the two apart.
std::optional<queue_listing> list_queues()
{
    static const char *const wanted[] = {"printer-name", "printer-type", "printer-config-change-time",
                                         "printer-up-time"};
    ipp_t *request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    // cupsDoRequest frees the request whatever the outcome, so only the response needs an owner
    // here.
    ipp_ptr response(cupsDoRequest(scheduler(), request, "/"));
    // A scheduler without queues answers "not found".
    if (!response || (!ipp_succeeded(cupsLastError()) &&
                      cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND))
        return std::nullopt;
    queue_listing listing;
    listed_queue current;
    bool have_name = false;
    // Closes the printer being collected: a group without a name and a queue flagged as discovered
    // are dropped. The reset keeps one printer's type or time from leaking into the next one that
    // lacks the attribute.
    auto finish = [&] {
        if (have_name && !(current.type & CUPS_PRINTER_DISCOVERED))
            listing.queues.push_back(current);
        current = {};
        have_name = false;
    };
    for (ipp_attribute_t *a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char *name = ippGetName(a);
        // A nameless attribute is the separator between two printers.
        if (!name) {
            finish();
            continue;
        }
        if (ippGetGroupTag(a) != IPP_TAG_PRINTER)
            continue;
        if (std::strcmp(name, "printer-name") == 0) {
            if (const char *v = ippGetString(a, 0, nullptr)) {
                current.name = v;
                have_name = true;
            }
        } else if (std::strcmp(name, "printer-type") == 0) {
            current.type = ippGetInteger(a, 0);
        } else if (std::strcmp(name, "printer-config-change-time") == 0) {
            current.config_time = ippGetInteger(a, 0);
        } else if (std::strcmp(name, "printer-up-time") == 0) {
            // The latest time reported by any printer counts, including those finish() drops.
            listing.listed_at = std::max(listing.listed_at, ippGetInteger(a, 0));
        }
    }
    // No separator needs to follow the last printer, so it is closed here.
    finish();
    return listing;
}

// True only when the queues are equal, in the same order, and the earlier listing was late enough
// to vouch for them.
bool listing_unchanged(const queue_listing &then, const queue_listing &now)
{
    if (then.queues != now.queues)
        return false;
    // Times are whole seconds: with listed_at 500, a queue changed at 500 may change again in that
    // second and still show 500, so equality proves nothing. One changed at 499 would show a new
    // time.
    for (const auto &q : then.queues)
        if (q.config_time >= then.listed_at)
            return false;
    return true;
}

namespace {

class field_writer {
public:
    void add_u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void add_i32(int32_t v) { add_raw(&v, sizeof v); }
    void add_u32(uint32_t v) { add_raw(&v, sizeof v); }
    // A 32-bit length, then the bytes without a terminator: "lab" takes 7 bytes.
    void add_str(std::string_view s)
    {
        add_u32(static_cast<uint32_t>(s.size()));
        out_.append(s);
    }
    void add_raw(const void *p, size_t n) { out_.append(static_cast<const char *>(p), n); }
    std::string &bytes() { return out_; }

private:
    std::string out_;
};

} // namespace

std::string encode_reading(const printer_reading &r)
{
    field_writer w;
    w.add_u32(READING_MAGIC);
    w.add_i32(r.scheduler.port);
    w.add_i32(r.scheduler.encryption);
    w.add_i32(r.listing.listed_at);
    w.add_u32(static_cast<uint32_t>(r.listing.queues.size()));
    w.add_u32(static_cast<uint32_t>(r.dests.size()));
    w.add_str(r.scheduler.server);
    for (const auto &q : r.listing.queues) {
        w.add_i32(q.type);
        w.add_i32(q.config_time);
        w.add_str(q.name);
    }
    for (const auto &d : r.dests) {
        w.add_u8(d.is_default ? 1 : 0);
        w.add_str(d.name);
        // The flag tells a destination without an instance from one with it; the text follows only
        // after a 1.
        w.add_u8(d.instance ? 1 : 0);
        if (d.instance)
            w.add_str(*d.instance);
        w.add_u32(static_cast<uint32_t>(d.options.size()));
        for (const auto &[name, value] : d.options) {
            w.add_str(name);
            w.add_str(value);
        }
        w.add_str(d.caps);
    }
    // bytes() returns a reference, so without the move the whole buffer would be copied.
    return std::move(w.bytes());
}

// Gives a reading only if the entire input fits the format; any failure gives nullopt, never a
// partial result.
std::optional<printer_reading> decode_reading(std::string_view bytes)
{
    if (bytes.size() < reading_at::size || bytes.size() > READING_MAX)
        return std::nullopt;
    byte_cursor in(bytes);
    printer_reading r;
    if (in.next_u32() != READING_MAGIC)
        return std::nullopt;
    r.scheduler.port = in.next_i32();
    r.scheduler.encryption = in.next_i32();
    r.listing.listed_at = in.next_i32();
    // The declarators are evaluated left to right, so the queue count is read first, as it was
    // written.
    const uint32_t queues = in.next_u32(), dests = in.next_u32();
    if (queues > READING_MAX_QUEUES || dests > READING_MAX_QUEUES)
        return std::nullopt;
    r.scheduler.server = in.next_str();
    // The count comes from the input, so the loop also ends as soon as the cursor fails.
    for (uint32_t i = 0; i < queues && in.ok(); ++i) {
        listed_queue q;
        q.type = in.next_i32();
        q.config_time = in.next_i32();
        q.name = in.next_str();
        r.listing.queues.push_back(std::move(q));
    }
    for (uint32_t i = 0; i < dests && in.ok(); ++i) {
        reading_dest d;
        const uint8_t is_default = in.next_u8();
        d.name = in.next_str();
        const uint8_t has_instance = in.next_u8();
        if (is_default > 1 || has_instance > 1 || d.name.empty())
            return std::nullopt;
        d.is_default = is_default == 1;
        if (has_instance)
            d.instance = in.next_str();
        const uint32_t options = in.next_u32();
        if (options > READING_MAX_OPTIONS)
            return std::nullopt;
        for (uint32_t k = 0; k < options && in.ok(); ++k) {
            // Read into two locals because the order of evaluating call arguments is unspecified:
            // inside emplace_back, name and value could be swapped.
            std::string name = in.next_str();
            std::string value = in.next_str();
            d.options.emplace_back(std::move(name), std::move(value));
        }
        d.caps = in.next_str();
        r.dests.push_back(std::move(d));
    }
    // Bytes left over after the last destination also make the input invalid.
    if (!in.done())
        return std::nullopt;
    // Names become C strings: none may hold a NUL.
    auto has_nul = [](const std::string &s) { return s.find('\0') != std::string::npos; };
    for (const auto &d : r.dests) {
        // An instance flagged as present must not be empty, since having none is written as flag
        // 0.
        if (has_nul(d.name) || (d.instance && (has_nul(*d.instance) || d.instance->empty())))
            return std::nullopt;
        for (const auto &o : d.options)
            if (has_nul(o.first) || has_nul(o.second))
                return std::nullopt;
    }
    return r;
}
