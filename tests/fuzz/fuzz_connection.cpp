// Fuzz target: arbitrary bytes from a client, before or after a good
// handshake, through the real read callback, dispatcher and handlers over a
// socket pair. The printer registry is empty, so the document commands run
// their framing, field checks and job look-ups without reaching CUPS.
#include "client.h"
#include "loop.h"
#include "net.h"

#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

event_base *ev_base = nullptr;
process_role role = process_role::client;

namespace {

void pump()
{
    for (int i = 0; i < 4; ++i)
        event_base_loop(ev_base, EVLOOP_NONBLOCK);
}

void drain(int fd)
{
    uint8_t buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::signal(SIGPIPE, SIG_IGN);
    ev_base = event_base_new();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return 0;
    if (net_client_init(sv[0]) != 0) {
        close(sv[1]);
        return 0;
    }
    // The first byte chooses whether the stream comes after a good handshake.
    if (size > 0 && (data[0] & 1)) {
        auto hs = zclient::encode_message(CMD_HANDSHAKE, 0,
                                          zclient::encode_handshake(PROTO_VERSION, "fuzz", 1));
        auto confirm = zclient::encode_message(CMD_HANDSHAKE, 0, {});
        (void)!write(sv[1], hs.data(), hs.size());
        pump();
        (void)!write(sv[1], confirm.data(), confirm.size());
        pump();
    }
    if (size > 0) {
        ++data;
        --size;
    }
    // In pieces, as a socket would deliver them.
    size_t chunk = size / 3 + 1;
    for (size_t pos = 0; pos < size; pos += chunk) {
        size_t n = std::min(chunk, size - pos);
        (void)!write(sv[1], data + pos, n);
        pump();
        drain(sv[1]);
    }
    pump();
    free_all_clients();
    close(sv[1]);
    pump();
    return 0;
}
