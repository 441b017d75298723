// Fuzz target: whole conversations of a client with a client process wired
// to a real scheduler (CUPS_SERVER, the private one of the test script):
// handshake, printer list, start-doc with job settings, pages carrying real
// or damaged images, end-doc, job control and surface queries, each taken
// from the input, through the real dispatcher, job and page code into CUPS.
#include "bounds.h"
#include "client.h"
#include "client/client.h"
#include "devs.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "loop.h"
#include "net.h"
#include "page.h"
#include "tiff-wrapper.h"

#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

event_base *ev_base = nullptr;
process_role role = process_role::client;

namespace {

// Printers of the registry: the raw queue's id first, where there is one.
std::vector<uint32_t> printer_ids;

int collect_printer(uint32_t id, const char *name, int, const uint8_t *, int32_t, void *)
{
    if (std::strcmp(name, "rawq") == 0)
        printer_ids.insert(printer_ids.begin(), id);
    else
        printer_ids.push_back(id);
    return 0;
}

// Real page images the conversations start from: small ones, TIFFs of one
// deflate strip (RGB, read a row at a time, and bilevel), within the fuzz
// build's pixel bound, a progressive JPEG.
std::vector<std::vector<uint8_t>> images;

void ramp(int y, std::vector<uint8_t> &out)
{
    for (size_t x = 0; x < out.size(); ++x)
        out[x] = static_cast<uint8_t>((x + static_cast<size_t>(y)) / 16);
}

std::vector<uint8_t> progressive(const std::vector<uint8_t> &baseline)
{
    fixtures::write_file("/tmp/fuzz-baseline.jpg", baseline);
    if (std::system("jpegtran -progressive -outfile /tmp/fuzz-progressive.jpg /tmp/fuzz-baseline.jpg") != 0)
        return baseline;
    std::FILE *f = std::fopen("/tmp/fuzz-progressive.jpg", "rb");
    std::vector<uint8_t> out;
    for (int c; f && (c = std::fgetc(f)) != EOF;)
        out.push_back(static_cast<uint8_t>(c));
    if (f)
        std::fclose(f);
    return out.empty() ? baseline : out;
}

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

// Reads the input a piece at a time; zeros once it runs out.
struct input {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, size - std::min(pos, size));
        if (n == 0)
            return {};
        std::vector<uint8_t> out(data + pos, data + pos + n);
        pos += n;
        return out;
    }
    bool done() const { return pos >= size; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::signal(SIGPIPE, SIG_IGN);
    ev_base = event_base_new();
    log_init(plgr);
    log_set_level(plgr, LEVEL_NONE);
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        return 0;
    images.push_back(fixtures::encode_jpeg(fixtures::pattern(24, 16, 3), 24, 16, 3));
    images.push_back(fixtures::encode_jpeg(fixtures::pattern(7, 5, 1), 7, 5, 1));
    images.push_back(fixtures::encode_tiff(fixtures::pattern(9, 6, 3), 9, 6, 3, true));
    images.push_back(fixtures::encode_strip_tiff(100, 60, 3, 8, 2, true, ramp));
    images.push_back(fixtures::encode_strip_tiff(160, 120, 1, 1, 0, true, ramp));
    images.push_back(progressive(fixtures::encode_jpeg(fixtures::pattern(40, 24, 3), 40, 24, 3)));
    // Connection, jobs and printers wired as in a client process; the
    // scheduler's printers, once: each conversation prints to them.
    client_wire_layers();
    if (devs_rescan() == 0)
        devs_map(collect_printer, nullptr);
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
    auto send = [&](const std::vector<uint8_t> &m) {
        (void)!write(sv[1], m.data(), m.size());
        pump();
        drain(sv[1]);
    };
    send(zclient::encode_message(CMD_HANDSHAKE, 0, zclient::encode_handshake(PROTO_VERSION, "fuzz", 1)));
    send(zclient::encode_message(CMD_HANDSHAKE, 0, {}));

    input in{data, size};
    // Both page formats, and pages that may pass the page memory bound.
    const uint8_t mode = in.byte();
    set_page_format(mode & 1 ? page_format::compact : page_format::hex);
    limits().page_memory = mode & 2 ? 16384 : service_limits{}.page_memory;
    for (int step = 0; step < 16 && !in.done(); ++step) {
        const uint8_t op = in.byte() % 8;
        const uint32_t key = in.byte() % 4;
        switch (op) {
        case 0: { // start-doc: a printer, settings from the input
            const uint8_t which = in.byte();
            const uint32_t printer = printer_ids.empty() || which == 255
                                         ? which
                                         : printer_ids[which % 4 == 0 ? which % printer_ids.size() : 0];
            std::vector<uint8_t> payload(START_DOC_MIN, 0);
            put_u32(payload.data(), key);
            put_u32(payload.data() + 4, printer);
            auto settings = in.bytes(54);
            if (!settings.empty())
                std::memcpy(payload.data() + 8, settings.data(), settings.size());
            send(zclient::encode_message(CMD_START_DOC, 0, payload));
            break;
        }
        case 1: { // a page: a real image, perhaps with bytes changed
            if (images.empty())
                break;
            auto image = images[in.byte() % images.size()];
            for (int n = in.byte() % 4; n > 0; --n) {
                const size_t at = in.u32() % image.size();
                image[at] = in.byte();
            }
            send(zclient::encode_message(CMD_PAGE, 0, zclient::encode_page(key, image)));
            break;
        }
        case 2: // a page of raw input
            send(zclient::encode_message(CMD_PAGE, 0, zclient::encode_page(key, in.bytes(in.byte()))));
            break;
        case 3:
            send(zclient::encode_message(CMD_END_DOC, 0, zclient::encode_pair(key, in.byte() % 4)));
            break;
        case 4:
            send(zclient::encode_message(CMD_JOB_CTL, 0, zclient::encode_pair(key, in.byte() % 5)));
            break;
        case 5:
            send(zclient::encode_message(CMD_PRINTER_LIST, 0, {}, in.byte()));
            break;
        case 6: { // a surface query of the input's bytes
            std::vector<uint8_t> q(QUERY_SURFACE_MIN, 0);
            if (!printer_ids.empty())
                put_u32(q.data(), printer_ids[in.byte() % printer_ids.size()]);
            auto rest = in.bytes(QUERY_SURFACE_MIN - 4);
            if (!rest.empty())
                std::memcpy(q.data() + 4, rest.data(), rest.size());
            send(zclient::encode_message(CMD_QUERY_SURFACE, 0, q, 1));
            break;
        }
        default: // any bytes at all
            send(in.bytes(in.byte()));
            break;
        }
    }
    // The connection ends: its open jobs are cancelled in CUPS.
    free_all_clients();
    close(sv[1]);
    pump();
    return 0;
}
