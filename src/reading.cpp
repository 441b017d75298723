// A reading of the scheduler's printers: the queue listing it is checked
// against, and its encoding.
#include "reading.h"

#include "handles.h"
#include "scheduler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <iterator>

scheduler_id current_scheduler()
{
    const char *server = cupsServer();
    return {server ? server : "", ippPort(), static_cast<int32_t>(cupsEncryption())};
}

std::optional<queue_listing> list_queues()
{
    static const char *const wanted[] = {"printer-name", "printer-type", "printer-config-change-time",
                                         "printer-up-time"};
    ipp_t *request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    ipp_ptr response(cupsDoRequest(scheduler(), request, "/"));
    // A scheduler without queues answers "not found".
    if (!response || (cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
                      cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND))
        return std::nullopt;
    queue_listing listing;
    listed_queue current;
    bool have_name = false;
    auto finish = [&] {
        if (have_name && !(current.type & CUPS_PRINTER_DISCOVERED))
            listing.queues.push_back(current);
        current = {};
        have_name = false;
    };
    for (ipp_attribute_t *a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char *name = ippGetName(a);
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
            listing.time = std::max(listing.time, ippGetInteger(a, 0));
        }
    }
    finish();
    return listing;
}

bool listing_unchanged(const queue_listing &then, const queue_listing &now)
{
    if (then.queues != now.queues)
        return false;
    for (const auto &q : then.queues)
        if (q.config_time >= then.time)
            return false;
    return true;
}

namespace {

class writer {
public:
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void i32(int32_t v) { raw(&v, sizeof v); }
    void u32(uint32_t v) { raw(&v, sizeof v); }
    void str(std::string_view s)
    {
        u32(static_cast<uint32_t>(s.size()));
        out_.append(s);
    }
    void raw(const void *p, size_t n) { out_.append(static_cast<const char *>(p), n); }
    std::string &text() { return out_; }

private:
    std::string out_;
};

// Reads fields off the front of a byte range; once a read fails every
// later one fails too.
class reader {
public:
    explicit reader(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }
    bool at_end() const { return in_.empty(); }
    uint8_t u8()
    {
        uint8_t v = 0;
        take(&v, 1);
        return v;
    }
    int32_t i32()
    {
        int32_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    std::string str()
    {
        const uint32_t n = u32();
        if (!ok_ || n > in_.size()) {
            ok_ = false;
            return {};
        }
        std::string s(in_.substr(0, n));
        in_.remove_prefix(n);
        return s;
    }

private:
    void take(void *p, size_t n)
    {
        if (!ok_ || in_.size() < n) {
            ok_ = false;
            return;
        }
        std::memcpy(p, in_.data(), n);
        in_.remove_prefix(n);
    }
    std::string_view in_;
    bool ok_ = true;
};

} // namespace

std::string encode_reading(const printer_reading &r)
{
    writer w;
    w.u32(READING_MAGIC);
    w.i32(r.scheduler.port);
    w.i32(r.scheduler.encryption);
    w.i32(r.listing.time);
    w.u32(static_cast<uint32_t>(r.listing.queues.size()));
    w.u32(static_cast<uint32_t>(r.dests.size()));
    w.str(r.scheduler.server);
    for (const auto &q : r.listing.queues) {
        w.i32(q.type);
        w.i32(q.config_time);
        w.str(q.name);
    }
    for (const auto &d : r.dests) {
        w.u8(d.is_default ? 1 : 0);
        w.str(d.name);
        w.u8(d.instance ? 1 : 0);
        if (d.instance)
            w.str(*d.instance);
        w.u32(static_cast<uint32_t>(d.options.size()));
        for (const auto &[name, value] : d.options) {
            w.str(name);
            w.str(value);
        }
        w.str(d.caps);
    }
    return std::move(w.text());
}

std::optional<printer_reading> decode_reading(std::string_view bytes)
{
    if (bytes.size() < reading_at::size || bytes.size() > READING_MAX)
        return std::nullopt;
    reader in(bytes);
    printer_reading r;
    if (in.u32() != READING_MAGIC)
        return std::nullopt;
    r.scheduler.port = in.i32();
    r.scheduler.encryption = in.i32();
    r.listing.time = in.i32();
    const uint32_t queues = in.u32(), dests = in.u32();
    if (queues > READING_MAX_QUEUES || dests > READING_MAX_QUEUES)
        return std::nullopt;
    r.scheduler.server = in.str();
    for (uint32_t i = 0; i < queues && in.ok(); ++i) {
        listed_queue q;
        q.type = in.i32();
        q.config_time = in.i32();
        q.name = in.str();
        r.listing.queues.push_back(std::move(q));
    }
    for (uint32_t i = 0; i < dests && in.ok(); ++i) {
        reading_dest d;
        const uint8_t is_default = in.u8();
        d.name = in.str();
        const uint8_t has_instance = in.u8();
        if (is_default > 1 || has_instance > 1 || d.name.empty())
            return std::nullopt;
        d.is_default = is_default == 1;
        if (has_instance)
            d.instance = in.str();
        const uint32_t options = in.u32();
        if (options > READING_MAX_OPTIONS)
            return std::nullopt;
        for (uint32_t k = 0; k < options && in.ok(); ++k) {
            std::string name = in.str();
            std::string value = in.str();
            d.options.emplace_back(std::move(name), std::move(value));
        }
        d.caps = in.str();
        r.dests.push_back(std::move(d));
    }
    if (!in.ok() || !in.at_end())
        return std::nullopt;
    // Names become C strings: none may hold a NUL.
    auto has_nul = [](const std::string &s) { return s.find('\0') != std::string::npos; };
    for (const auto &d : r.dests) {
        if (has_nul(d.name) || (d.instance && (has_nul(*d.instance) || d.instance->empty())))
            return std::nullopt;
        for (const auto &o : d.options)
            if (has_nul(o.first) || has_nul(o.second))
                return std::nullopt;
    }
    return r;
}
