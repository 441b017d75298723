// The records of the channel between the daemon and a client process.
#include "channel.h"

#include "cursor.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr char CHANNEL_SOCKET_NAME[] = "children";
} // namespace

// Packed, job and amount fall on unaligned offsets (1 and 5), so they are copied bytewise and not
// stored through a cast pointer.
void encode_chan_record(const chan_record &r, uint8_t out[chan_at::size])
{
    out[chan_at::kind] = r.kind;
    std::memcpy(out + chan_at::job, &r.job, sizeof r.job);
    std::memcpy(out + chan_at::amount, &r.amount, sizeof r.amount);
}

// The kind is not checked here, so a caller has to test it. Length is judged once, by done() after
// all three reads.
std::optional<chan_record> decode_chan_record(std::span<const uint8_t> in)
{
    byte_cursor c(in);
    chan_record r;
    r.kind = c.next_u8();
    r.job = c.next_i32();
    r.amount = c.next_u64();
    if (!c.done())
        return std::nullopt;
    return r;
}

std::optional<chan_message> decode_chan_message(std::span<const uint8_t> in)
{
    byte_cursor c(in);
    chan_message m;
    m.kind = c.next_u8();
    switch (m.kind) {
    case CHAN_SERVER:
        m.port = c.next_i32();
        // The name has no length field: it is whatever follows the port, so the port must be read
        // first. The string is a copy and may outlive the datagram's buffer.
        m.server = std::string(c.rest());
        if (!c.done() || !server_name_ok(m.server) || m.port <= 0 || m.port > 65535)
            return std::nullopt;
        return m;
    // A new kind sent by clients has to be listed here, or the default case refuses it as it does
    // CHAN_YES or CHAN_READING.
    case CHAN_ASK:
    case CHAN_OPENED:
    case CHAN_UNUSED:
    case CHAN_CLOSED:
    case CHAN_MEM_ASK:
    case CHAN_MEM_FREE:
    case CHAN_MEM_HELD:
    case CHAN_RESET:
    case CHAN_SYNC:
        m.job = c.next_i32();
        m.amount = c.next_u64();
        if (!c.done())
            return std::nullopt;
        return m;
    default:
        return std::nullopt;
    }
}

bool send_chan_record(int fd, uint8_t kind, int32_t job, uint64_t amount)
{
    uint8_t rec[chan_at::size] = {};
    encode_chan_record({kind, job, amount}, rec);
    // With a full queue this returns false at once instead of blocking, and a closed peer gives an
    // error, not SIGPIPE.
    return send(fd, rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec);
}

// The kernel puts its own reference to the file in the message, so `passed` stays the caller's to
// close, sent or not.
bool send_chan_record_with(int fd, uint8_t kind, uint64_t amount, int passed)
{
    uint8_t rec[chan_at::size] = {};
    encode_chan_record({kind, 0, amount}, rec);
    iovec iov{rec, sizeof rec};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec);
}

std::optional<chan_record> recv_chan_record(int fd, int flags, int &passed)
{
    // Set before any return, so the caller can test `passed` even after a failure.
    passed = -1;
    // One byte more than a record, so that a longer datagram shows.
    uint8_t rec[chan_at::size + 1] = {};
    iovec iov{rec, sizeof rec};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n <= 0) {
        // recvmsg leaves errno alone when it returns 0, so an old value would look like an error.
        if (n == 0)
            errno = 0;
        return std::nullopt;
    }
    // Every descriptor that came is taken: the first kept, the rest closed.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len counts the header too. On a 64-bit system two descriptors give 24, less 16 for
        // the header, over 4: 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one = -1;
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            if (passed < 0)
                passed = one;
            else
                close(one);
        }
    }
    auto r = decode_chan_record({rec, static_cast<size_t>(n)});
    // Runs after the descriptors are collected, so one that came with a malformed record is closed
    // too and does not leak.
    if (passed >= 0 && (!r || r->kind != CHAN_READING)) {
        close(passed);
        passed = -1;
    }
    // Set after close(), which could itself change errno.
    if (!r)
        errno = EPROTO;
    return r;
}

unique_fd sealed_memory_file(std::string_view bytes)
{
    unique_fd fd(memfd_create("zozerode-reading", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return {};
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return {};
        done += static_cast<size_t>(n);
    }
    // Sealing comes after the writing, since F_SEAL_WRITE would make write() fail. The file offset
    // is left at the end and is shared with whoever receives the descriptor, so readers need
    // pread() from 0.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    return fd;
}

size_t encode_server_record(std::string_view server, int32_t port, uint8_t *out)
{
    // Checked before copying: this bounds the name to 255 bytes, and the record to 260. The port
    // is not checked here, but decode_chan_message refuses one outside 1 to 65535. "localhost"
    // gives 5 + 9 = 14 bytes.
    if (!server_name_ok(server))
        return 0;
    out[chan_at::kind] = CHAN_SERVER;
    std::memcpy(out + chan_at::port, &port, sizeof port);
    std::memcpy(out + chan_at::server, server.data(), server.size());
    return chan_at::server + server.size();
}

bool server_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > chan_at::server_max)
        return false;
    // Bytes from 0x80 up fail whether char is signed (negative, below the blank) or unsigned
    // (above 0x7f).
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

const std::string &runtime_dir()
{
    // Worked out on the first call and kept, so later changes to the environment have no effect.
    static const std::string dir = [] {
        const char *runtime = std::getenv("RUNTIME_DIRECTORY");
        if (!runtime || *runtime != '/')
            return std::string("/run/zozerode");
        const std::string_view all(runtime);
        // "/run/a:/run/b" gives "/run/a"; without a colon find() returns npos and the whole string
        // is taken.
        return std::string(all.substr(0, all.find(':')));
    }();
    return dir;
}

std::optional<channel_endpoint> channel_address()
{
    const std::string path = runtime_dir() + "/" + CHANNEL_SOCKET_NAME;
    channel_endpoint e;
    // Equality is refused too, because the terminating NUL needs a byte: with a sun_path of 108
    // the longest path is 107. The NUL itself comes from the zeroed addr, and the + 1 in the
    // length counts it.
    if (path.size() >= sizeof e.addr.sun_path)
        return std::nullopt;
    e.addr.sun_family = AF_UNIX;
    std::memcpy(e.addr.sun_path, path.data(), path.size());
    e.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return e;
}
