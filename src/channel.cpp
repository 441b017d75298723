// The records of the channel between the daemon and a client process.
#include "channel.h"

#include "cursor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
constexpr char CHANNEL_SOCKET_NAME[] = "children";
} // namespace

void encode_chan_record(const chan_record &r, uint8_t out[chan_at::size])
{
    out[chan_at::kind] = r.kind;
    std::memcpy(out + chan_at::job, &r.job, sizeof r.job);
    std::memcpy(out + chan_at::amount, &r.amount, sizeof r.amount);
}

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
        m.server = std::string(c.rest());
        if (!c.done() || !server_name_ok(m.server) || m.port <= 0 || m.port > 65535)
            return std::nullopt;
        return m;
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
    return send(fd, rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec);
}

size_t encode_server_record(std::string_view server, int32_t port, uint8_t *out)
{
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
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

const std::string &runtime_dir()
{
    static const std::string dir = [] {
        const char *runtime = std::getenv("RUNTIME_DIRECTORY");
        if (!runtime || *runtime != '/')
            return std::string("/run/zozerode");
        const std::string_view all(runtime);
        return std::string(all.substr(0, all.find(':')));
    }();
    return dir;
}

std::optional<channel_endpoint> channel_address()
{
    const std::string path = runtime_dir() + "/" + CHANNEL_SOCKET_NAME;
    channel_endpoint e;
    if (path.size() >= sizeof e.addr.sun_path)
        return std::nullopt;
    e.addr.sun_family = AF_UNIX;
    std::memcpy(e.addr.sun_path, path.data(), path.size());
    e.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return e;
}
