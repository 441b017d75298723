// Client side of the service's protocol: connect, handshake, messages, printer list.
#include "client.h"

#include "windows.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace zclient {

namespace {
// Builds and reads the binary messages of the service's protocol and carries them over a Unix
// stream socket. The encode and parse functions work on plain byte buffers, and a connection adds
// the 13-byte header, sending, and reading with a timeout. Received bytes gather in in_ until a
// message is whole; messages that a wait passes over go to held_, which read() empties first. The
// handshake must come before other traffic, since it takes the next message as the service's
// greeting. The TIFF functions at the end split a multi-page file into pages to send one by one.
constexpr char SOCKET_NAME[] = "zevi25005";
}

// Returns string literals, so the caller frees nothing and may keep the pointer.
const char *status_text(int8_t status)
{
    switch (status) {
    case STATUS_OK: return "accepted by CUPS";
    case STATUS_NO_FLAGS: return "the handshake's flags lack bit 0";
    case STATUS_BAD_VERSION: return "the protocol version is not the service's";
    case STATUS_NO_PRINTER: return "no such printer";
    case STATUS_BAD_PAGE: return "a page is damaged or not a JPEG or TIFF image";
    case STATUS_JOB_FAILED: return "CUPS refused or failed the job";
    case STATUS_JOB_CANCELED: return "the job was cancelled or aborted in CUPS";
    case STATUS_PAGE_TOO_LARGE: return "a page is larger than the service prints";
    default: return "unknown status";
    }
}

std::vector<uint8_t> encode_message(uint32_t cmd, int8_t status, std::span<const uint8_t> payload,
                                    uint32_t req_id)
{
    std::vector<uint8_t> out(MSG_HEADER_SIZE + payload.size());
    encode_header({cmd, status, static_cast<uint32_t>(payload.size()), req_id}, out.data());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty())
        std::memcpy(out.data() + MSG_HEADER_SIZE, payload.data(), payload.size());
    return out;
}

std::vector<uint8_t> encode_handshake(uint32_t proto_version, const char *version_text,
                                      uint32_t flags)
{
    std::vector<uint8_t> hs(HANDSHAKE_SIZE, 0);
    put_u32(hs.data() + handshake_at::proto_version, proto_version);
    // Copying at most one byte less than the field, into a zeroed buffer, keeps the text ended by
    // a NUL however long it is.
    std::strncpy(reinterpret_cast<char *>(hs.data() + handshake_at::version_text), version_text,
                 handshake_at::version_text_size - 1);
    put_u32(hs.data() + handshake_at::flags, flags);
    return hs;
}

// Reads one printer record from the front of `data`, which may go on with further records.
// `consumed` is set only on success and tells the caller where the next record starts.
std::optional<printer> parse_printer_info(std::span<const uint8_t> data, size_t &consumed)
{
    namespace at = printer_info_at;
    if (data.size() < at::fixed_size)
        return std::nullopt;
    printer p;
    p.id = get_u32(data.data() + at::id);
    p.is_default = data[at::is_default] != 0;
    uint64_t body_len = get_u32(data.data() + at::body_len);
    uint32_t count = get_u32(data.data() + at::count);
    // `count` includes the name's closing NUL, so 0 is malformed and would make name[count - 1]
    // below reach before the name. The sums are made in 64 bits: a count of 0xFFFFFFFF plus 5
    // would wrap to 4 in 32 bits and could match a false length.
    if (get_u16(data.data() + at::name_field + field_at::tag) != TAG_NAME ||
        get_u32(data.data() + at::name_field + field_at::len) != uint64_t{count} + 5 ||
        count == 0 || data.size() < at::fixed_size + uint64_t{count})
        return std::nullopt;
    const uint8_t *name = data.data() + at::name;
    // Two zero bytes must follow the text: the one `count` includes and one more, after which the
    // capabilities field starts.
    if (name[count - 1] != 0 || name[count] != 0)
        return std::nullopt;
    p.name.assign(reinterpret_cast<const char *>(name), count - 1);
    const uint8_t *caps_head = name + count + 1;
    uint32_t caps_len = get_u32(caps_head + field_at::len);
    // The three lengths must agree. With a count of 6 (five letters and the NUL) and 100 bytes of
    // capabilities, the name field must say 11 and the body 123.
    if (get_u16(caps_head + field_at::tag) != TAG_CAPS ||
        body_len != 17 + uint64_t{count} + caps_len ||
        data.size() < at::fixed_size + uint64_t{count} + caps_len)
        return std::nullopt;
    p.caps.assign(caps_head + field_at::head_size, caps_head + field_at::head_size + caps_len);
    consumed = at::head_size + body_len;
    return p;
}

// The payload is a 32-bit count and then that many records back to back. One bad record rejects
// the whole list, while a count of 0 with nothing after it gives an empty list, not a failure.
std::optional<std::vector<printer>> parse_printer_list(std::span<const uint8_t> payload)
{
    if (payload.size() < 4)
        return std::nullopt;
    uint32_t count = get_u32(payload.data());
    // No space is reserved from `count`, which is unproven input: a huge number fails at the first
    // record that is not there.
    std::vector<printer> out;
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        size_t used = 0;
        auto p = parse_printer_info(payload.subspan(pos), used);
        if (!p)
            return std::nullopt;
        out.push_back(std::move(*p));
        pos += used;
    }
    // Bytes left over mean that the count and the records disagree, so the list is refused.
    if (pos != payload.size())
        return std::nullopt;
    return out;
}

namespace {

// A 16-bit name field of `units` units as UTF-8.
std::string name_at(const uint8_t *p, size_t units)
{
    // The units are copied out because `p` may lie at an odd address, where reading them as
    // uint16_t in place is undefined. `units` must not exceed FORM_NAME_UNITS, the size of this
    // array.
    uint16_t raw[FORM_NAME_UNITS] = {};
    std::memcpy(raw, p, units * 2);
    char out[128];
    utf16_to_utf8(raw, units, out, sizeof out);
    return out;
}

} // namespace

// The blob is a fixed header followed by three arrays without gaps: media, sources, resolutions.
// Their counts stand in the header.
std::optional<caps> parse_caps(std::span<const uint8_t> blob)
{
    namespace h = caps_header_at;
    namespace d = caps_defaults_at;
    if (blob.size() < h::size)
        return std::nullopt;
    const uint8_t *b = blob.data();
    uint64_t m = get_u32(b + h::media_count), s = get_u32(b + h::source_count),
             r = get_u32(b + h::resolution_count);
    // This exact match is what bounds the three loops below, which make no checks of their own.
    // The counts are held in 64 bits so that a large one cannot wrap the sum round to the blob's
    // size.
    if (h::size + caps_media_at::size * m + caps_source_at::size * s +
            caps_resolution_at::size * r != blob.size())
        return std::nullopt;
    caps c;
    c.defaults.fields = get_u32(b + d::fields);
    c.defaults.orientation = get_u16(b + d::orientation);
    c.defaults.paper_size = get_u16(b + d::paper_size);
    c.defaults.paper_length = get_u16(b + d::paper_length);
    c.defaults.paper_width = get_u16(b + d::paper_width);
    c.defaults.default_source = get_u16(b + d::default_source);
    c.defaults.print_quality = get_u16(b + d::print_quality);
    c.defaults.color = get_u16(b + d::color);
    c.defaults.duplex = get_u16(b + d::duplex);
    c.defaults.y_resolution = get_u16(b + d::y_resolution);
    c.defaults.collate = get_u16(b + d::collate);
    c.defaults.form_name = name_at(b + d::form_name, FORM_NAME_UNITS);
    c.color_supported = get_u32(b + h::color_supported);
    c.collate_supported = get_u32(b + h::collate_supported);
    c.duplex_supported = get_u32(b + h::duplex_supported);
    c.fields = get_u32(b + h::fields);
    c.min_width = get_u32(b + h::min_width);
    c.min_length = get_u32(b + h::min_length);
    c.max_width = get_u32(b + h::max_width);
    c.max_length = get_u32(b + h::max_length);
    // `p` runs on from one loop into the next, so the loops must stay in the order of the arrays
    // in the blob.
    const uint8_t *p = b + h::size;
    for (uint64_t i = 0; i < m; ++i, p += caps_media_at::size)
        c.media.push_back({get_u16(p + caps_media_at::paper), get_u16(p + caps_media_at::kind),
                           get_u32(p + caps_media_at::paper_length),
                           get_u32(p + caps_media_at::paper_width),
                           name_at(p + caps_media_at::form_name, FORM_NAME_UNITS)});
    for (uint64_t i = 0; i < s; ++i, p += caps_source_at::size)
        c.sources.push_back({get_u16(p + caps_source_at::id),
                             name_at(p + caps_source_at::name, SOURCE_NAME_UNITS)});
    for (uint64_t i = 0; i < r; ++i, p += caps_resolution_at::size)
        c.resolutions.push_back(
            {get_u32(p + caps_resolution_at::x_dpi), get_u32(p + caps_resolution_at::y_dpi)});
    return c;
}

// The offsets in job_settings_at count from the start of the payload, not from the end of the key
// and printer id. The message ends with an empty field list, written as length 0.
std::vector<uint8_t> encode_start_doc(uint32_t key, uint32_t printer_id, const job_settings &s)
{
    namespace at = job_settings_at;
    std::vector<uint8_t> p(START_DOC_MIN, 0);
    uint8_t *b = p.data();
    put_u32(b, key);
    put_u32(b + 4, printer_id);
    put_u32(b + at::copies, s.copies);
    put_u16(b + at::paper_size, s.paper_size);
    put_u32(b + at::paper_width, s.paper_width);
    put_u32(b + at::paper_length, s.paper_length);
    put_u16(b + at::x_resolution, s.x_resolution);
    put_u16(b + at::y_resolution, s.y_resolution);
    put_u16(b + at::duplex, s.duplex);
    put_u16(b + at::orientation, s.orientation);
    put_u16(b + at::collate, s.collate);
    put_u32(b + at::default_source, s.default_source);
    put_u16(b + at::color, s.color);
    put_u32(b + at::fields, s.fields);
    put_u16(b + at::scale, s.scale);
    put_u32(b + START_DOC_FIELDS_AT, 0);
    return p;
}

std::vector<uint8_t> encode_page(uint32_t key, std::span<const uint8_t> image)
{
    std::vector<uint8_t> p(PAGE_MIN + field_at::head_size + image.size(), 0);
    put_u32(p.data(), key);
    // Two lengths are written: the list's, which includes the field's head, and the field's own,
    // which is the image alone. For a 1000-byte image they are head_size + 1000 and 1000.
    put_u32(p.data() + PAGE_FIELDS_AT, static_cast<uint32_t>(field_at::head_size + image.size()));
    uint8_t *field = p.data() + PAGE_MIN;
    put_u16(field + field_at::tag, TAG_IMAGE);
    put_u32(field + field_at::len, static_cast<uint32_t>(image.size()));
    if (!image.empty())
        std::memcpy(field + field_at::value, image.data(), image.size());
    return p;
}

std::vector<uint8_t> encode_surface_query(const surface_query &q)
{
    namespace at = surface_query_at;
    std::vector<uint8_t> p(at::size, 0);
    uint8_t *b = p.data();
    put_u32(b + at::printer_id, q.printer_id);
    put_u32(b + at::fields, q.fields);
    put_u16(b + at::paper_size, q.paper_size);
    put_u32(b + at::paper_width, q.paper_width);
    put_u32(b + at::paper_length, q.paper_length);
    put_u16(b + at::x_resolution, q.x_resolution);
    put_u16(b + at::y_resolution, q.y_resolution);
    put_u16(b + at::orientation, q.orientation);
    put_u16(b + at::scale, q.scale);
    // The whole array is sent whatever the name's length, so it starts zeroed to give the unused
    // units a defined value.
    uint16_t form[FORM_NAME_UNITS] = {};
    latin1_to_utf16(q.form_name.c_str(), form, FORM_NAME_UNITS);
    std::memcpy(b + at::form_name, form, sizeof form);
    return p;
}

std::optional<surface_info> parse_surface_info(std::span<const uint8_t> payload)
{
    namespace at = surface_info_at;
    // Only the exact size is taken, so every fixed offset read below lies inside the payload.
    if (payload.size() != at::size)
        return std::nullopt;
    const uint8_t *b = payload.data();
    surface_info i;
    i.phys_width_mm = get_u32(b + at::phys_width_mm);
    i.phys_height_mm = get_u32(b + at::phys_height_mm);
    i.printable_width = get_u32(b + at::printable_width);
    i.printable_height = get_u32(b + at::printable_height);
    i.x_dpi = get_u32(b + at::x_dpi);
    i.y_dpi = get_u32(b + at::y_dpi);
    i.phys_width = get_u32(b + at::phys_width);
    i.phys_height = get_u32(b + at::phys_height);
    i.offset_x = get_u32(b + at::offset_x);
    i.offset_y = get_u32(b + at::offset_y);
    i.scale_x = get_u32(b + at::scale_x);
    i.scale_y = get_u32(b + at::scale_y);
    i.bits_per_pixel = get_u32(b + at::bits_per_pixel);
    return i;
}

// The 8-byte body shared by end-doc (key, page total) and job control (key, code);
// wait_completed() reads the same shape back.
std::vector<uint8_t> encode_pair(uint32_t a, uint32_t b)
{
    std::vector<uint8_t> p(8);
    put_u32(p.data(), a);
    put_u32(p.data() + 4, b);
    return p;
}

// `addr_len` is part of the address: in the abstract namespace every byte it covers belongs to the
// name, trailing zeros included, so another length names another socket. On failure errno tells
// why.
std::optional<connection> connection::open(socklen_t addr_len)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays 0, which puts the name in Linux's abstract namespace, with
    // no file on disk. The literal's own NUL is left out.
    std::memcpy(addr.sun_path + 1, SOCKET_NAME, sizeof SOCKET_NAME - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0) {
        // close() may change errno, and the caller is to see the reason connect() gave.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return std::nullopt;
    }
    return connection(fd);
}

// Returns 0 or an errno value. When connect() fails, `fd` is still open and the caller's to close;
// a full backlog, for one, gives EAGAIN at once instead of waiting.
int connection::connect_nonblocking(int &fd)
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, SOCKET_NAME, sizeof SOCKET_NAME - 1);
    // 12 is 2 bytes of address family, the leading zero byte and the 9 characters of the name. It
    // must change with SOCKET_NAME.
    return connect(fd, reinterpret_cast<sockaddr *>(&addr), 12) == 0 ? 0 : errno;
}

// Takes ownership: the connection closes `fd` when destroyed, so the caller must not.
connection connection::adopt(int fd)
{
    return connection(fd);
}

connection::connection(connection &&other) noexcept
    : fd_(other.fd_), closed_(other.closed_), in_(std::move(other.in_)),
      held_(std::move(other.held_)), service_version_(std::move(other.service_version_)),
      service_protocol_(other.service_protocol_)
{
    // Without this both objects would close the same descriptor, and the second close could hit an
    // unrelated file that had been given its number.
    other.fd_ = -1;
}

connection &connection::operator=(connection &&other) noexcept
{
    // Assigning a connection to itself would otherwise close its own descriptor and then go on
    // using it.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        closed_ = other.closed_;
        in_ = std::move(other.in_);
        held_ = std::move(other.held_);
        service_version_ = std::move(other.service_version_);
        service_protocol_ = other.service_protocol_;
        other.fd_ = -1;
    }
    return *this;
}

connection::~connection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Loops because send() may take only part of the bytes. After false, some of a message may already
// be out, so the stream can no longer be relied on to stand at a message boundary.
bool connection::send_bytes(std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        if (send_deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *send_deadline_ - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLOUT, 0};
            const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            // Covers both a poll that ran out and a deadline already reached; the caller sees
            // either as EAGAIN. A poll error other than EINTR goes on to send(), which reports the
            // failure.
            if (ready == 0) {
                errno = EAGAIN;
                return false;
            }
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process. MSG_DONTWAIT is needed even after poll: room for some bytes is not room for
        // all, and a blocking send would wait past the deadline for the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (send_deadline_ ? MSG_DONTWAIT : 0));
        if (n < 0 && (errno == EINTR || (send_deadline_ && errno == EAGAIN)))
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// The deadline is one moment in time, not a span for each message: it holds for all later sends
// until replaced. An empty value goes back to sends without a time limit.
void connection::send_within(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    send_deadline_ = deadline;
}

bool connection::send(uint32_t cmd, int8_t status, std::span<const uint8_t> payload,
                      uint32_t req_id)
{
    return send_bytes(encode_message(cmd, status, payload, req_id));
}

// Takes the first whole message out of in_, or leaves the buffer as it is when one is still
// incomplete. Bytes of the next message stay at the front for the next call.
std::optional<message> connection::take_buffered()
{
    if (in_.size() < MSG_HEADER_SIZE)
        return std::nullopt;
    msg_header h = decode_header(in_.data());
    // In 32 bits a length near the maximum would wrap to a small total and pass the size test.
    uint64_t total = MSG_HEADER_SIZE + uint64_t{h.length};
    if (in_.size() < total)
        return std::nullopt;
    message m{h, std::vector<uint8_t>(in_.begin() + MSG_HEADER_SIZE,
                                      in_.begin() + static_cast<ptrdiff_t>(total))};
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(total));
    return m;
}

std::optional<message> connection::read(int timeout_ms)
{
    // Messages set aside by wait_for() arrived before anything in in_ or on the socket, so they go
    // out first.
    if (!held_.empty()) {
        message m = std::move(held_.front());
        held_.erase(held_.begin());
        return m;
    }
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (auto m = take_buffered())
            return m;
        // Asked only after the buffer, so that whole messages received before the peer closed are
        // still delivered.
        if (closed_)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Strictly below zero, so that a timeout of 0 still polls once without waiting and picks
        // up what has already arrived.
        if (left.count() < 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        uint8_t chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closed_ = true;
            continue;
        }
        in_.insert(in_.end(), chunk, chunk + n);
    }
}

// Messages that arrive while waiting are read and dropped, held ones included, so call this only
// when no answer is wanted any more. False means the time ran out with the connection still open.
bool connection::wait_closed(int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_) {
        if (auto m = read(static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                       .count())));
            !m && !closed_)
            return false;
    }
    return true;
}

// Gives the uid the service is expected to run as: 0 when the variable is unset or empty, else its
// value as a number, else as an account name. "997" gives 997; "daemon" is not a number and is
// looked up. No value means that no such account was found.
std::optional<uid_t> service_uid()
{
    const char *name = std::getenv("ZOZERODE_SERVICE_USER");
    if (!name || !*name)
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(name, &end, 10);
    // strtoul would accept a minus sign and wrap the value, hence the test of the first character.
    // UINT32_MAX is left out because as a uid_t it is -1, which stands for no user.
    if (errno == 0 && *end == '\0' && name[0] != '-' && uid < UINT32_MAX)
        return static_cast<uid_t>(uid);
    passwd pw{}, *found = nullptr;
    std::string buf(16384, '\0');
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

// An empty result means that the peer has the expected uid; otherwise the text says why not. Its
// "nothing sent" holds only if the caller asks before sending its first message.
std::optional<std::string> foreign_service(int fd)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return std::string("cannot tell who holds the service's socket: ") + std::strerror(errno);
    const std::optional<uid_t> wanted = service_uid();
    if (!wanted)
        return "ZOZERODE_SERVICE_USER names no account";
    if (peer.uid == *wanted)
        return std::nullopt;
    return "the service's socket is held by process " + std::to_string(peer.pid) + " of uid " +
           std::to_string(peer.uid) + ", not by the service (uid " + std::to_string(*wanted) +
           "): nothing sent";
}

pid_t connection::service_pid() const
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return 0;
    return peer.pid;
}

// The service speaks first, we answer, it replies with a status, and we confirm with a bare
// header. Returns that status, or -1 when a message is missing, malformed or cannot be sent. Each
// of the two reads has the full timeout, so the call can take twice as long.
int connection::handshake(uint32_t proto_version, uint32_t flags, int timeout_ms)
{
    auto service = read(timeout_ms);
    if (!service || service->header.cmd != CMD_HANDSHAKE ||
        service->payload.size() != HANDSHAKE_SIZE)
        return -1;
    const char *text = reinterpret_cast<const char *>(service->payload.data()) + handshake_at::version_text;
    // strnlen, because text from the peer may fill the field without a closing NUL.
    service_version_.assign(text, strnlen(text, handshake_at::version_text_size));
    service_protocol_ = get_u32(service->payload.data() + handshake_at::proto_version);
    if (!send(CMD_HANDSHAKE, 0, encode_handshake(proto_version, PROGRAM_VERSION, flags)))
        return -1;
    auto reply = read(timeout_ms);
    if (!reply || reply->header.cmd != CMD_HANDSHAKE)
        return -1;
    // Only an accepted handshake is confirmed; a refusal is returned to the caller with nothing
    // more sent.
    if (reply->header.status == STATUS_OK && !send(CMD_HANDSHAKE, 0, {}))
        return -1;
    return reply->header.status;
}

// Reads until `pred` accepts a message, and keeps the others for later calls instead of losing
// them.
template <typename Pred>
std::optional<message> connection::wait_for(Pred pred, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<message> others;
    std::optional<message> found;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        auto m = read(static_cast<int>(std::max<long>(left.count(), 0)));
        if (!m)
            break;
        if (pred(*m)) {
            found = std::move(m);
            break;
        }
        // These go to a separate list because read() takes from held_ first: put there now, the
        // same message would come straight back and the loop would never reach the socket.
        others.push_back(std::move(*m));
    }
    // Put back at the front, since held_ may still contain later messages. With A, B, C held and B
    // wanted, A returns to the front and leaves A, C in order. This also happens when nothing was
    // found.
    held_.insert(held_.begin(), std::make_move_iterator(others.begin()),
                 std::make_move_iterator(others.end()));
    return found;
}

// True here, as for page(), end_doc() and job_ctl(), means only that the bytes were handed to the
// socket. How the job ended comes from wait_completed().
bool connection::start_doc(uint32_t key, uint32_t printer_id, const job_settings &s)
{
    return send(CMD_START_DOC, 0, encode_start_doc(key, printer_id, s));
}

bool connection::page(uint32_t key, std::span<const uint8_t> image)
{
    return send(CMD_PAGE, 0, encode_page(key, image));
}

bool connection::end_doc(uint32_t key, uint32_t total)
{
    return send(CMD_END_DOC, 0, encode_pair(key, total));
}

bool connection::job_ctl(uint32_t key, uint32_t code)
{
    return send(CMD_JOB_CTL, 0, encode_pair(key, code));
}

// Matches by key, so completions of other jobs stay held for their own waits. No value means a
// timeout or a closed connection, and `cups_job_id` is then left untouched.
std::optional<int8_t> connection::wait_completed(uint32_t key, int timeout_ms,
                                                 uint32_t *cups_job_id)
{
    auto m = wait_for(
        [&](const message &r) {
            return r.header.cmd == CMD_JOB_CTL && r.payload.size() == 8 &&
                   get_u32(r.payload.data()) == key &&
                   get_u32(r.payload.data() + 4) == JOB_CTL_COMPLETED;
        },
        timeout_ms);
    if (!m)
        return std::nullopt;
    if (cups_job_id)
        *cups_job_id = m->header.req_id;
    return m->header.status;
}

// Requests open at the same time need different `req_id` values, as the id is what pairs an answer
// with its query. No value with STATUS_OK means that the answer came but had the wrong size; -1
// means that none came.
std::optional<surface_info> connection::query_surface(const surface_query &q, int8_t &status,
                                                      uint32_t req_id, int timeout_ms)
{
    status = -1;
    if (!send(CMD_QUERY_SURFACE, 0, encode_surface_query(q), req_id))
        return std::nullopt;
    auto m = wait_for(
        [&](const message &r) {
            return r.header.cmd == CMD_QUERY_SURFACE && r.header.req_id == req_id;
        },
        timeout_ms);
    if (!m)
        return std::nullopt;
    status = m->header.status;
    return status == STATUS_OK ? parse_surface_info(m->payload) : std::nullopt;
}

std::optional<std::vector<printer>> connection::printer_list(uint32_t req_id, int timeout_ms)
{
    if (!send(CMD_PRINTER_LIST, 0, {}, req_id))
        return std::nullopt;
    auto m = wait_for(
        [&](const message &r) {
            return r.header.cmd == CMD_PRINTER_LIST && r.header.req_id == req_id;
        },
        timeout_ms);
    if (!m)
        return std::nullopt;
    return parse_printer_list(m->payload);
}

namespace {

// A TIFF's 16- and 32-bit values in its byte order ("II" little-endian).
uint32_t tiff_u16(std::span<const uint8_t> d, size_t at)
{
    // The result is 32 bits wide so that tiff_u32 can shift it by 16 without reaching the sign bit
    // of an int. The bytes 12 34 (hex) read as 0x3412 after "II" and as 0x1234 otherwise. Callers
    // check the bounds.
    return d[0] == 'I' ? uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 : uint32_t{d[at]} << 8 | d[at + 1];
}

uint32_t tiff_u32(std::span<const uint8_t> d, size_t at)
{
    return d[0] == 'I' ? tiff_u16(d, at) | tiff_u16(d, at + 2) << 16 : tiff_u16(d, at) << 16 | tiff_u16(d, at + 2);
}

} // namespace

// Follows the chain of page directories from the offset at byte 4 until a next offset of 0. When
// it stops early, `end` says why, and the directories found up to then stay in the result.
tiff_chain tiff_directories(std::span<const uint8_t> d)
{
    tiff_chain chain;
    if (d.size() < 8) {
        chain.end = tiff_chain::damaged;
        return chain;
    }
    std::set<uint32_t> seen;
    for (uint32_t at = tiff_u32(d, 4); at != 0;) {
        // An offset below 8 would lie in the file header, and one seen before means that the chain
        // loops and would never end.
        if (at < 8 || uint64_t{at} + 2 > d.size() || !seen.insert(at).second) {
            chain.end = tiff_chain::damaged;
            return chain;
        }
        // A directory is a 2-byte entry count, 12 bytes for each entry and the 4-byte offset of
        // the next. At offset 8 with 10 entries it ends at 8 + 2 + 120 + 4 = 134, with the next
        // offset at 130.
        const uint64_t end = uint64_t{at} + 2 + uint64_t{tiff_u16(d, at)} * 12 + 4;
        if (end > d.size()) {
            chain.end = tiff_chain::damaged;
            return chain;
        }
        // Tested before adding, so a file with exactly MAX_TIFF_PAGES directories is still
        // complete; only one more makes it too many.
        if (chain.directories.size() == MAX_TIFF_PAGES) {
            chain.end = tiff_chain::too_many;
            return chain;
        }
        chain.directories.push_back(at);
        at = tiff_u32(d, static_cast<size_t>(end - 4));
    }
    return chain;
}

// Copies the whole file and changes two offsets, so that a reader finds a single page. Nothing
// moves, so the offsets inside the directory stay valid. `directory` must come from
// tiff_directories() on the same bytes, as no bounds are checked here; 0 gives an unchanged copy.
std::vector<uint8_t> tiff_page(std::span<const uint8_t> tiff, uint32_t directory)
{
    std::vector<uint8_t> out(tiff.begin(), tiff.end());
    if (directory == 0)
        return out;
    const bool le = out[0] == 'I';
    // Writes in the file's own byte order: 134 becomes 86 00 00 00 (hex) in a little-endian file
    // and 00 00 00 86 in a big-endian one.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (le ? 8 * i : 8 * (3 - i)));
    };
    put32(4, directory);
    // Clears the next-directory offset, which follows the entries: for 10 entries at offset 8 it
    // stands at 130. Otherwise a reader would go on to the pages after this one.
    put32(directory + 2 + tiff_u16(tiff, directory) * 12, 0);
    return out;
}

} // namespace zclient
