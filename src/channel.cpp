// The records of the channel between the daemon and a client process.
#include "channel.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr char CHANNEL_SOCKET_NAME[] = "zozerode-children";
} // namespace

// The length takes in the leading NUL and the name without its terminator. In an abstract address
// each byte within the length counts, so passing the size of the whole struct would name another
// socket.
const socklen_t CHANNEL_ADDR_LEN = offsetof(sockaddr_un, sun_path) + 1 + sizeof CHANNEL_SOCKET_NAME - 1;

void encode_chan_record(const chan_record &r, uint8_t out[chan_at::size])
{
    out[chan_at::kind] = r.kind;
    std::memcpy(out + chan_at::job, &r.job, sizeof r.job);
    std::memcpy(out + chan_at::amount, &r.amount, sizeof r.amount);
}

chan_record decode_chan_record(const uint8_t in[chan_at::size])
{
    chan_record r;
    r.kind = in[chan_at::kind];
    std::memcpy(&r.job, in + chan_at::job, sizeof r.job);
    std::memcpy(&r.amount, in + chan_at::amount, sizeof r.amount);
    return r;
}

bool send_chan_record(int fd, uint8_t kind, int32_t job, uint64_t amount)
{
    uint8_t rec[chan_at::size] = {};
    encode_chan_record({kind, job, amount}, rec);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and a full socket
    // buffer gives false instead of a wait.
    return send(fd, rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec);
}

size_t encode_server_record(std::string_view server, int32_t port, uint8_t *out)
{
    if (!server_name_ok(server))
        return 0;
    out[chan_at::kind] = CHAN_SERVER;
    std::memcpy(out + chan_at::job, &port, sizeof port);
    std::memcpy(out + chan_at::server, server.data(), server.size());
    // The name starts where a fixed record has its amount, so "localhost" makes a record of 5 + 9
    // = 14 bytes.
    return chan_at::server + server.size();
}

bool server_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > chan_at::server_max)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

sockaddr_un channel_address()
{
    // The zeroed struct leaves sun_path[0] at NUL, which marks the name as abstract.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, CHANNEL_SOCKET_NAME, sizeof CHANNEL_SOCKET_NAME - 1);
    return addr;
}
