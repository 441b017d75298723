// Printer registry and capability blobs against the private CUPS: what the
// printer list and the notices carry, compared with what CUPS itself reports.
#include "client.h"
#include "client/client.h"
#include "devs.h"
#include "page.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"
#include "windows-private.h"
#include "loop.h"
#include "net.h"
#include "scheduler.h"

#include <cups/cups.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

using zclient::connection;

namespace {

// What CUPS reports for one destination, in the blob's units.
struct reference {
    // Width and length are in tenths of a millimetre, the unit of the blob, so the test can
    // compare them without converting again.
    struct media {
        std::string name;
        uint32_t width, length;
    };
    // The lists keep the order in which CUPS gives them, because the test compares them with the
    // blob index by index.
    std::vector<media> media;
    std::vector<std::string> sources;
    std::vector<std::pair<uint32_t, uint32_t>> resolutions;
    bool color = false, duplex = false;
    std::string default_media;
    // Stays 0 when CUPS names no default resolution; the comparison with the blob's print quality
    // is then left out.
    int default_dpi = 0;
};

// Turns CUPS's hundredths of a millimetre into tenths, rounding halves up: 10566 becomes 10571 /
// 10 = 1057, and 21590 becomes 2159. Sizes are not negative here, which the cast to unsigned
// relies on.
uint32_t tenths(int hundredths)
{
    return static_cast<uint32_t>((hundredths + 5) / 10);
}

// Builds the expected values by asking CUPS directly, without going through the code under test.
// It returns a value, so it can't use the ASSERT macros: an unknown printer is recorded as a
// failure and yields an empty reference.
reference reference_for(const std::string &printer)
{
    reference ref;
    std::string name = printer, instance;
    // The registry writes an instance as "name/instance", while cupsGetDest takes the two parts
    // separately. "generic/draft" becomes "generic" and "draft"; a name without a slash leaves the
    // instance empty, which is passed on as null for the plain queue.
    if (auto slash = printer.find('/'); slash != std::string::npos) {
        name = printer.substr(0, slash);
        instance = printer.substr(slash + 1);
    }
    // The destination found below points into this array, so the array may be freed only after the
    // last use of the destination.
    cups_dest_t *dests = nullptr;
    int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    cups_dest_t *dest = cupsGetDest(name.c_str(), instance.empty() ? nullptr : instance.c_str(), n, dests);
    EXPECT_NE(dest, nullptr) << printer;
    if (!dest) {
        cupsFreeDests(n, dests);
        return ref;
    }
    cups_dinfo_t *info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
    // A medium whose name CUPS can't resolve to a size is left out. The count compared with the
    // blob is therefore that of the resolved media, not of the names listed.
    if (ipp_attribute_t *a = cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest, info, "media"))
        for (int i = 0; i < ippGetCount(a); ++i) {
            cups_size_t size{};
            const char *m = ippGetString(a, i, nullptr);
            if (m && cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, dest, info, m,
                                            CUPS_MEDIA_FLAGS_DEFAULT, &size))
                ref.media.push_back({m, tenths(size.width), tenths(size.length)});
        }
    if (ipp_attribute_t *a = cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest, info, "media-source"))
        for (int i = 0; i < ippGetCount(a); ++i)
            ref.sources.push_back(ippGetString(a, i, nullptr));
    if (ipp_attribute_t *a =
            cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution"))
        for (int i = 0; i < ippGetCount(a); ++i) {
            int y = 0;
            ipp_res_t units;
            // The horizontal value is returned, while the vertical one and the unit come back
            // through the pointers. The blob holds dots per inch, so another unit would make the
            // numbers incomparable.
            int x = ippGetResolution(a, i, &y, &units);
            EXPECT_EQ(units, IPP_RES_PER_INCH);
            ref.resolutions.emplace_back(x, y);
        }
    if (ipp_attribute_t *a = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "media"))
        ref.default_media = ippGetString(a, 0, nullptr);
    if (ipp_attribute_t *a =
            cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution")) {
        int y;
        ipp_res_t units;
        ref.default_dpi = ippGetResolution(a, 0, &y, &units);
    }
    ref.color = cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, "print-color-mode", "color");
    // Either binding edge is enough to count as duplex, since the blob has a single flag for both.
    ref.duplex =
        cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, "sides", "two-sided-long-edge") ||
        cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, "sides", "two-sided-short-edge");
    cupsFreeDestInfo(info);
    cupsFreeDests(n, dests);
    return ref;
}

// Reads in binary so that no byte is altered. A file that can't be opened gives an empty string,
// which the callers notice when a search or comparison on the text fails.
std::string harness_read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the status of std::system, so 0 means that the shell ran and its last command succeeded.
// Cleanup calls ignore the result; the calls that set up a queue check it.
int run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Drives the event loop of this process, as a client process would.
void pump(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        // The non-blocking flag makes the loop handle what is ready and return, so that the
        // deadline is looked at again. The short sleep keeps the waiting from using a whole
        // processor.
        event_base_loop(ev_base, EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Both ends of the connection live in this thread: a read that waited would hold up the very loop
// that has to write the answer. So the loop runs for 2 ms, then the connection is polled, until a
// message or the deadline comes. An empty result also serves as proof of silence, at the price of
// the full waiting time.
std::optional<zclient::message> read_pumped(connection &c, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pump(2);
        if (auto m = c.read(0))
            return m;
    }
    return std::nullopt;
}

// The event base and the printer registry belong to the process and are set up once for the suite.
// The tests therefore share identifiers and known queues, and a test that lets a rescan see a new
// queue has to remove it and rescan again before it ends.
class Registry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(log_init(plgr), 0);
        log_set_format(plgr, "%v: %F: %m%n");
        log_set_level(plgr, LEVEL_INFO);
        log_set_sink(plgr, stderr_writer, nullptr);
        ASSERT_EQ(ltiff_open(plgr), 0);
        ASSERT_EQ(ljpeg_open(plgr), 0);
        // The event base has to exist before a connection is handed to the protocol layer, and the
        // first scan fills the registry that the tests list.
        ev_base = event_base_new();
        ASSERT_NE(ev_base, nullptr);
        client_wire_layers();
        ASSERT_EQ(devs_rescan(), 0);
    }

    // A connection of this process's protocol layer, through the handshake.
    connection ready_client()
    {
        int sv[2];
        // One end of the pair goes to the protocol layer as if a client had been accepted, the
        // other is wrapped as the client. No listening socket or second process is needed.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(net_client_init(sv[0]), 0);
        auto c = connection::adopt(sv[1]);
        // The serving side speaks first. The client may send its version only after this greeting,
        // and the answer to that carries status 0 when the version is accepted.
        auto hs = read_pumped(c, 2000);
        EXPECT_TRUE(hs && hs->header.cmd == CMD_HANDSHAKE);
        c.send(CMD_HANDSHAKE, 0, zclient::encode_handshake(PROTO_VERSION, "test", 1));
        auto reply = read_pumped(c, 2000);
        EXPECT_TRUE(reply && reply->header.status == 0);
        // An empty handshake message closes the exchange. No reply to it is read, so the loop is
        // run for a moment to take it in before the caller sends its first request.
        c.send(CMD_HANDSHAKE, 0, {});
        pump(20);
        return c;
    }

    // Takes the next message on the connection to be the answer. A notice still waiting there
    // would be read in its place and fail the check, so tests read the notices they caused before
    // asking for the list.
    std::vector<zclient::printer> list(connection &c)
    {
        c.send(CMD_PRINTER_LIST, 0, {}, 5);
        auto m = read_pumped(c, 5000);
        EXPECT_TRUE(m && m->header.cmd == CMD_PRINTER_LIST);
        if (!m)
            return {};
        auto printers = zclient::parse_printer_list(m->payload);
        EXPECT_TRUE(printers);
        return printers ? *printers : std::vector<zclient::printer>{};
    }
};

// Every answer of the successful-ok range is a request done, whatever it
// ignored or substituted; the first status past it, and the library's own
// "invalid", are not.
TEST(Scheduler, SuccessIsTheWholeOkRange)
{
    // 0x00FF and 0x0100 are the two sides of the boundary. The -1 guards the lower end: a plain
    // comparison with 0x00FF would let it through as a success.
    const std::pair<int, bool> cases[] = {
        {0x0000, true},  {0x0001, true},  {0x0002, true}, {0x0003, true},  {0x0007, true},
        {0x00FF, true},  {0x0100, false}, {0x0400, false}, {0x0406, false}, {0x0500, false},
        {-1, false},
    };
    for (const auto &[status, ok] : cases)
        EXPECT_EQ(ipp_succeeded(static_cast<ipp_status_t>(status)), ok) << std::hex << status;
}

// The check that the scheduler answers, made before every job, gets the
// scheduler's OK each time it is made on one connection, and leaves that
// connection open and ready for the requests after it.
TEST(Scheduler, AnswerCheckIsAnsweredAndKeepsTheConnection)
{
    ASSERT_EQ(setenv("CUPS_SERVER", CUPS_SANDBOX_DIR "/cups.sock", 1), 0);
    // The library keeps the server name it has once read. Clearing it makes the library look at
    // the environment again, so the variable set above takes effect.
    cupsSetServer(nullptr);
    scheduler_let_go();
    // The later turns matter as much as the first: by then the connection has already carried a
    // check and an ordinary request, and has to be fit for another of both.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(scheduler_silent()) << i;
        http_t *http = scheduler();
        ASSERT_NE(http, nullptr);
        // OK, and on the same connection: one the scheduler had closed,
        // opened again here, would have no answer yet.
        EXPECT_EQ(httpGetStatus(http), HTTP_STATUS_OK) << i;
        // A real request right after the check shows that nothing of the check's answer is left
        // unread on the connection. cupsDoRequest frees the request itself, so only the response
        // remains to be owned here.
        ipp_t *request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
        ipp_ptr response(cupsDoRequest(http, request, "/"));
        EXPECT_TRUE(response && ipp_succeeded(cupsLastError())) << i << ": " << cupsLastErrorString();
    }
    scheduler_let_go();
}

TEST_F(Registry, PrinterListMatchesCups)
{
    auto c = ready_client();
    auto printers = list(c);
    // Keyed by the full name, so a queue and its instance, such as "generic" and "generic/draft",
    // are separate entries.
    std::map<std::string, zclient::printer> by_name;
    for (size_t i = 0; i < printers.size(); ++i) {
        by_name[printers[i].name] = printers[i];
        // Identifiers in enumeration order, from 1.
        EXPECT_EQ(printers[i].id, i + 1);
    }
    // Checked before the lookups below, because indexing the map with a missing name would quietly
    // add an empty printer.
    for (const char *q : {"generic", "generic/draft", "colorlaser", "rawq"})
        ASSERT_TRUE(by_name.count(q)) << q;
    // Exactly one name may carry the default mark: the instance "generic/draft" doesn't inherit it
    // from its queue.
    for (const auto &p : printers)
        EXPECT_EQ(p.is_default, p.name == "generic") << p.name;

    for (const char *q : {"generic", "generic/draft", "colorlaser", "rawq"}) {
        SCOPED_TRACE(q);
        const auto &p = by_name[q];
        auto caps = zclient::parse_caps(p.caps);
        ASSERT_TRUE(caps) << "blob length does not match its counts";
        reference ref = reference_for(q);
        // A blob is a fixed part of 132 bytes followed by 80 bytes for each medium, 50 for each
        // source and 8 for each resolution. Two media, no source and one resolution give 132 + 160
        // + 0 + 8 = 300.
        EXPECT_EQ(p.caps.size(), 132 + 80 * ref.media.size() + 50 * ref.sources.size() +
                                     8 * ref.resolutions.size());

        ASSERT_EQ(caps->media.size(), ref.media.size());
        // Media of kind 2 have no Windows number and are numbered from 200 in the order they
        // appear. The counter moves on only for those, so their numbers have no gaps even when
        // known papers stand between them.
        uint16_t next_custom = 200;
        // The largest value as a start lets the first width replace it. With no media it would
        // remain, while the blob then says 0, hence the separate case in the check after the loop.
        uint32_t min_w = UINT32_MAX, max_w = 0;
        for (size_t i = 0; i < ref.media.size(); ++i) {
            const auto &e = caps->media[i];
            SCOPED_TRACE(ref.media[i].name);
            EXPECT_EQ(e.width, ref.media[i].width);
            EXPECT_EQ(e.length, ref.media[i].length);
            if (e.kind == 2)
                EXPECT_EQ(e.paper, next_custom++);
            else
                EXPECT_EQ(e.kind, 1);
            min_w = std::min(min_w, e.width);
            max_w = std::max(max_w, e.width);
        }
        EXPECT_EQ(caps->min_width, ref.media.empty() ? 0 : min_w);
        EXPECT_EQ(caps->max_width, max_w);

        ASSERT_EQ(caps->sources.size(), ref.sources.size());
        for (size_t i = 0; i < ref.sources.size(); ++i) {
            // Source identifiers are positions counted from 1, which leaves 0 in a job's settings
            // free to mean that no source was chosen.
            EXPECT_EQ(caps->sources[i].id, i + 1);
            EXPECT_EQ(caps->sources[i].name, ref.sources[i]);
        }
        ASSERT_EQ(caps->resolutions.size(), ref.resolutions.size());
        for (size_t i = 0; i < ref.resolutions.size(); ++i) {
            EXPECT_EQ(caps->resolutions[i].x_dpi, ref.resolutions[i].first);
            EXPECT_EQ(caps->resolutions[i].y_dpi, ref.resolutions[i].second);
        }
        EXPECT_EQ(caps->color_supported, ref.color ? 1u : 0u);
        EXPECT_EQ(caps->duplex_supported, ref.duplex ? 1u : 0u);
        // 0x1000E is four bits, 0x10000, 0x8, 0x4 and 0x2, that belong to the paper settings. They
        // have to be set together as soon as the queue has one medium; the bits below depend on
        // their own lists and flags.
        EXPECT_EQ((caps->fields & 0x1000E) == 0x1000E, !ref.media.empty());
        EXPECT_EQ((caps->fields & 0x200) != 0, !ref.sources.empty());
        EXPECT_EQ((caps->fields & 0x400) != 0, !ref.resolutions.empty());
        EXPECT_EQ((caps->fields & 0x800) != 0, ref.color);
        EXPECT_EQ((caps->fields & 0x1000) != 0, ref.duplex);
        EXPECT_EQ(caps->fields & 0x100, 0x100u); // copies
        if (ref.default_dpi) {
            EXPECT_EQ(caps->defaults.print_quality, ref.default_dpi);
            EXPECT_TRUE(caps->defaults.fields & 0x400);
        }
    }

    // Known papers by their Windows numbers and form names.
    auto generic = zclient::parse_caps(by_name["generic"].caps);
    ASSERT_TRUE(generic);
    // The index is the place of the paper in the generic queue's list, so these rows depend on the
    // order of the papers in that queue's description.
    struct known {
        size_t index;
        uint16_t paper;
        const char *form;
    };
    for (auto k : {known{0, 1, "Letter"}, known{1, 5, "Legal"}, known{4, 8, "A3"},
                   known{5, 9, "A4"}, known{9, 20, "Envelope #10"}, known{11, 27, "Envelope DL"}}) {
        EXPECT_EQ(generic->media[k.index].paper, k.paper) << k.form;
        EXPECT_EQ(generic->media[k.index].kind, 1);
        EXPECT_EQ(generic->media[k.index].form_name, k.form);
    }
    // Letter is 8.5 x 11 inches, that is 215.9 x 279.4 mm, or 2159 x 2794 in tenths.
    EXPECT_EQ(generic->media[0].width, 2159u);
    EXPECT_EQ(generic->media[0].length, 2794u);
    // The default media is found although the queue reports no loaded media.
    EXPECT_EQ(generic->defaults.paper_size, 1);
    EXPECT_EQ(generic->defaults.form_name, "Letter");
    EXPECT_EQ(generic->defaults.paper_width, 2159);
    EXPECT_EQ(generic->defaults.paper_length, 2794);
    EXPECT_EQ(generic->defaults.fields & (0x2 | 0x10000), 0x2u | 0x10000u);
    EXPECT_EQ(generic->defaults.color, 2);
    EXPECT_EQ(generic->defaults.duplex, 1);

    auto laser = zclient::parse_caps(by_name["colorlaser"].caps);
    ASSERT_TRUE(laser);
    // These counts are fixed by the description of the test queue and have to follow when that
    // queue is set up differently.
    EXPECT_EQ(laser->media.size(), 34u);
    EXPECT_EQ(laser->resolutions.size(), 3u);
    EXPECT_EQ(laser->duplex_supported, 1u);
    // A borderless variant shares the Windows number of its size but keeps
    // its own name; sizes without a number are numbered from 200.
    EXPECT_EQ(laser->media[0].form_name, "Letter");
    // The number alone doesn't tell entries apart: the first two both have paper 1, and only the
    // form name separates them.
    EXPECT_EQ(laser->media[1].paper, 1);
    EXPECT_EQ(laser->media[1].form_name, "oe_letter-fullbleed");
    // The first entry without a Windows number has to get the first custom number. Its size
    // follows from its name: 5 x 13 inches are 127.0 x 330.2 mm, or 1270 x 3302 in tenths.
    auto custom = std::find_if(laser->media.begin(), laser->media.end(),
                               [](const auto &m) { return m.kind == 2; });
    ASSERT_NE(custom, laser->media.end());
    EXPECT_EQ(custom->paper, 200);
    EXPECT_EQ(custom->form_name, "custom_5x13in");
    EXPECT_EQ(custom->width, 1270u);
    EXPECT_EQ(custom->length, 3302u);

    auto raw = zclient::parse_caps(by_name["rawq"].caps);
    ASSERT_TRUE(raw);
    // A raw queue offers no media, sources or resolutions, so its blob is the fixed part and
    // nothing more.
    EXPECT_EQ(by_name["rawq"].caps.size(), 132u);
    // The mask lists the bits a raw queue may set, without asking for them. What must stay clear
    // includes the paper bits, 0x200 for sources and 0x400 for resolutions.
    EXPECT_EQ(raw->fields & ~(0x1u | 0x40 | 0x100 | 0x800 | 0x1000 | 0x8000), 0u);
}

TEST_F(Registry, RescansAnnounceQueuesThatComeAndGo)
{
    auto c = ready_client();
    auto before = list(c);
    ASSERT_FALSE(before.empty());
    // Identifiers rise along the list, so the last entry has the highest. The check for highest +
    // 1 further down also needs that no identifier above it was given out earlier in this process.
    uint32_t highest = before.back().id;

    // Nothing changed: nothing is sent and identifiers stay.
    ASSERT_EQ(devs_rescan(), 0);
    // A notice would arrive unasked, so its absence can be shown only by waiting a while.
    EXPECT_FALSE(read_pumped(c, 300));
    auto again = list(c);
    ASSERT_EQ(again.size(), before.size());
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].id, before[i].id);
        EXPECT_EQ(again[i].name, before[i].name);
    }

    // The process id keeps the name apart from queues of other runs against the same scheduler.
    const std::string queue = "plugq" + std::to_string(getpid());
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    ASSERT_EQ(devs_rescan(), 0);
    auto plugged = read_pumped(c, 2000);
    ASSERT_TRUE(plugged);
    EXPECT_EQ(plugged->header.cmd, CMD_PRINTER_PLUGGED);
    // A notice answers no request, so its request number is 0.
    EXPECT_EQ(plugged->header.req_id, 0u);
    // Receives the number of bytes the parser took. Comparing it with the payload size shows that
    // the record fills the message with nothing left over.
    size_t used = 0;
    auto record = zclient::parse_printer_info(plugged->payload, used);
    ASSERT_TRUE(record);
    EXPECT_EQ(used, plugged->payload.size());
    EXPECT_EQ(record->name, queue);
    EXPECT_EQ(record->id, highest + 1);
    auto caps = zclient::parse_caps(record->caps);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->media.size(), 13u);

    ASSERT_EQ(run("lpadmin -x " + queue), 0);
    ASSERT_EQ(devs_rescan(), 0);
    auto unplugged = read_pumped(c, 2000);
    ASSERT_TRUE(unplugged);
    EXPECT_EQ(unplugged->header.cmd, CMD_PRINTER_UNPLUGGED);
    // The notice carries the identifier and no name, so a client has to remember which printer the
    // number stood for.
    ASSERT_EQ(unplugged->payload.size(), 4u);
    EXPECT_EQ(get_u32(unplugged->payload.data()), record->id);
    auto after = list(c);
    for (const auto &p : after)
        EXPECT_NE(p.name, queue);

    // Found again, it gets a new identifier.
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    ASSERT_EQ(devs_rescan(), 0);
    auto back = read_pumped(c, 2000);
    ASSERT_TRUE(back);
    auto again_record = zclient::parse_printer_info(back->payload, used);
    ASSERT_TRUE(again_record);
    // A retired identifier isn't given out again, even for a queue of the same name. With 4 as the
    // highest at the start, the queue gets 5, goes as 5 and comes back as 6.
    EXPECT_EQ(again_record->id, record->id + 1);
    // Removing the queue, rescanning and reading the notice brings the shared registry back in
    // step with the scheduler for the tests that follow.
    run("lpadmin -x " + queue);
    ASSERT_EQ(devs_rescan(), 0);
    EXPECT_TRUE(read_pumped(c, 2000));
}

// Reads what a connection has received until `pred` matches.
template <typename Pred>
std::optional<zclient::message> read_until(connection &c, Pred pred, int ms)
{
    // Messages that don't match are dropped, so a later read won't find them. Waiting goes in
    // slices of 50 ms, and a slice begun just before the deadline may run past it by about that
    // much.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
        if (auto m = read_pumped(c, 50); m && pred(*m))
            return m;
    return std::nullopt;
}

TEST_F(Registry, RescanBetweenPagesLeavesTheDocumentIntact)
{
    auto c = ready_client();
    // Identifiers start at 1, so 0 can stand for a queue that wasn't found.
    uint32_t generic = 0;
    for (const auto &p : list(c))
        if (p.name == "generic")
            generic = p.id;
    ASSERT_NE(generic, 0u);
    // The two pages differ in size, content and file format, so pages that were swapped, repeated
    // or lost would change the document.
    auto a = fixtures::encode_jpeg(fixtures::pattern(13, 7, 3), 13, 7, 3);
    auto b = fixtures::encode_tiff(fixtures::pattern(5, 4, 3), 5, 4, 3, true);

    // The document compared byte for byte below is the hex format's.
    set_page_format(page_format::hex);
    c.start_doc(4, generic, {});
    c.page(4, a);
    // What the client has sent is handled only when the loop runs. Without this the rescan would
    // take place before the document was begun, and nothing would be tested between the pages.
    pump(200);
    ASSERT_EQ(devs_rescan(), 0);
    c.page(4, b);
    c.end_doc(4, 2);
    auto done = read_until(
        c, [](const zclient::message &m) { return m.header.cmd == CMD_JOB_CTL; }, 20000);
    ASSERT_TRUE(done);
    // The first four bytes of the payload hold the document's key, the 4 given to start_doc.
    EXPECT_EQ(get_u32(done->payload.data()), 4u);

    cups_job_t *jobs = nullptr;
    // The client doesn't learn the CUPS job number here, so the highest one on the queue is taken.
    // That needs no other job to reach this queue meanwhile. Finished jobs are included, since
    // this one may already be done.
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "generic", 1, CUPS_WHICHJOBS_ALL);
    int newest = 0;
    for (int i = 0; i < n; ++i)
        newest = std::max(newest, jobs[i].id);
    cupsFreeJobs(n, jobs);
    ASSERT_GT(newest, 0);
    // Builds the expected text with the page generator itself, so the comparison covers the order
    // and framing of the pages and whether their bytes arrive whole, not the generator's own
    // output. Both buffers belong to the caller and are released with free.
    auto page = [](const std::vector<uint8_t> &image) {
        int w, h;
        uint8_t *rgb = image_to_rgb(image.data(), image.size(), &w, &h);
        char *text;
        size_t len;
        generate_ps_page(&text, &len, rgb, w, h, {612, 792, false});
        std::string out(text, len);
        std::free(text);
        std::free(rgb);
        return out;
    };
    char name[32];
    // The scheduler names the first data file of a job after its number, padded to five digits:
    // job 7 gives d00007-001. If the file is missing the text read is empty and the comparison
    // fails.
    std::snprintf(name, sizeof name, "/spool/d%05d-001", newest);
    std::ifstream in(std::string(CUPS_SANDBOX_DIR) + name, std::ios::binary);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The generic queue's default paper is Letter.
    EXPECT_EQ(doc, "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n%%BeginProlog\n%%EndProlog\n"
                   "%%BeginSetup\n%%EndSetup\n%%Page: 1 1\n" +
                       page(a) + "%%Page: 2 2\n" + page(b) + "%%Trailer\n%%Pages: 2\n%%EOF\n");
    EXPECT_EQ(done->header.status, STATUS_OK);
    // The page format is a setting of the whole process, so it is put back for the tests that
    // follow.
    set_page_format(page_format::compact);
}

// The CUPS destination, its information and its blob for one queue.
struct queue_info {
    // The array owns the destination; `dest` merely points into it. The information and the blob
    // are owned separately, and the destructor releases all three, so an object has to be passed
    // by pointer or reference and not copied.
    cups_dest_t *dests = nullptr;
    int count = 0;
    cups_dest_t *dest = nullptr;
    cups_dinfo_t *dinfo = nullptr;
    uint8_t *caps = nullptr;
    // Looks up a queue without an instance. If it isn't found, the information and the blob stay
    // null, which the tests check before using them.
    explicit queue_info(const char *name)
    {
        count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        dest = cupsGetDest(name, nullptr, count, dests);
        if (dest) {
            dinfo = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
            uint32_t len = 0;
            // The length of the blob is not kept. A caller that needs it works it out from the
            // counts stored at offsets 120, 124 and 128.
            get_caps(dest, dinfo, &caps, &len);
        }
    }
    ~queue_info()
    {
        std::free(caps);
        cupsFreeDestInfo(dinfo);
        cupsFreeDests(count, dests);
    }
};

// A queue whose first paper is a size of its own, the default, followed by
// the generic papers and a second size of its own, last.
std::string add_custom_sized_queue(const std::string &queue)
{
    std::string ppd = harness_read(std::string(CUPS_SANDBOX_DIR) + "/ppd/generic.ppd");
    // Searches the text afresh for each insertion, so earlier ones don't shift the place. An entry
    // put before Letter becomes the first of its list as long as Letter was first.
    auto insert_before = [&](const std::string &at, const std::string &text) {
        size_t pos = ppd.find(at);
        EXPECT_NE(pos, std::string::npos) << at;
        if (pos != std::string::npos)
            ppd.insert(pos, text);
    };
    // The size is in points and deliberately not a round one: 299.5 x 449.3 points are about
    // 105.66 x 158.5 mm. The same text serves the page size and the page region.
    const std::string photo = "Photo/Photo: \"<</PageSize[299.5 449.3]/ImagingBBox null>>setpagedevice\"\n";
    insert_before("*PageSize Letter/", "*PageSize " + photo);
    insert_before("*PageRegion Letter/", "*PageRegion " + photo);
    insert_before("*ImageableArea Letter/", "*ImageableArea Photo/Photo: \"0 0 299.5 449.3\"\n");
    insert_before("*PaperDimension Letter/", "*PaperDimension Photo/Photo: \"299.5 449.3\"\n");
    // Placing the entry just before the end of the list makes Label the last paper.
    insert_before("*CloseUI: *PageSize",
                  "*PageSize Label/Label: \"<</PageSize[90 18]/ImagingBBox null>>setpagedevice\"\n");
    insert_before("*ImageableArea Letter/", "*ImageableArea Label/Label: \"0 0 90 18\"\n");
    insert_before("*PaperDimension Letter/", "*PaperDimension Label/Label: \"90 18\"\n");
    for (const char *key : {"*DefaultPageSize: Letter", "*DefaultPageRegion: Letter"}) {
        std::string k = key;
        size_t pos = ppd.find(k);
        EXPECT_NE(pos, std::string::npos);
        // Cuts the six letters of "Letter" off the end of the key and puts "Photo" there, so
        // "*DefaultPageSize: Letter" becomes "*DefaultPageSize: Photo".
        if (pos != std::string::npos)
            ppd.replace(pos, k.size(), k.substr(0, k.size() - 6) + "Photo");
    }
    const std::string path = std::string(CUPS_SANDBOX_DIR) + "/" + queue + ".ppd";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before lpadmin reads it. The caller gets the path back in order to delete it.
    std::ofstream(path) << ppd;
    EXPECT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null -P " + path), 0);
    return path;
}

TEST_F(Registry, FirstPaperOfAFreshQueueHasItsTrueSize)
{
    const std::string queue = "customq" + std::to_string(getpid());
    const std::string ppd = add_custom_sized_queue(queue);
    {
        // A fresh destination information, as a client process has.
        queue_info q(queue.c_str());
        // From here to the end of the block the queue must exist; the block's end releases the
        // destination data before the queue is removed.
        ASSERT_TRUE(q.caps);
        // Works out the blob's length from its three counts, 132 + 80 per medium + 50 per source +
        // 8 per resolution, since the parser needs it and the structure doesn't keep it.
        auto caps = zclient::parse_caps({q.caps, 132 + 80 * get_u32(q.caps + 120) +
                                                     50 * get_u32(q.caps + 124) +
                                                     8 * get_u32(q.caps + 128)});
        ASSERT_TRUE(caps);
        ASSERT_FALSE(caps->media.empty());
        char name[64] = {};
        ASSERT_TRUE(get_media_name_by_id_from_caps(q.caps, caps->media[0].paper, name, sizeof name));
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves open what follows it.
        EXPECT_EQ(std::string(name).rfind("custom_105.66x158.5mm", 0), 0u) << name;
        // What CUPS gives once its media database exists: 105.66 x 158.5 mm.
        cups_size_t size{};
        // The result of this lookup is thrown away. It is made so that the one for the custom
        // paper isn't the first on this destination information; the size is then overwritten by
        // the second call.
        cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, q.dest, q.dinfo, "na_letter_8.5x11in",
                               CUPS_MEDIA_FLAGS_DEFAULT, &size);
        ASSERT_TRUE(cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, q.dest, q.dinfo, name,
                                           CUPS_MEDIA_FLAGS_DEFAULT, &size));
        EXPECT_EQ(caps->media[0].width, tenths(size.width));
        EXPECT_EQ(caps->media[0].length, tenths(size.length));
        // Written out as numbers too, so that a mistake shared by the blob and the CUPS lookup
        // would still show: 105.66 mm gives 1057 and 158.5 mm gives 1585.
        EXPECT_EQ(caps->media[0].width, 1057u);
        EXPECT_EQ(caps->media[0].length, 1585u);
        // The defaults record names the same paper with the same size.
        EXPECT_EQ(caps->defaults.paper_width, caps->media[0].width);
        EXPECT_EQ(caps->defaults.paper_length, caps->media[0].length);
        // And so does a surface query for that paper, as the first lookup
        // on another fresh destination information.
        cups_dinfo_t *fresh = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, q.dest);
        // No lookup may be made on this information before the query, or the case of a first
        // lookup wouldn't be tested.
        ASSERT_NE(fresh, nullptr);
        uint8_t query[122] = {}, reply[92] = {};
        put_u32(query + 4, JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION);
        put_u16(query + 8, caps->media[0].paper);
        put_u16(query + 18, 100);
        put_u16(query + 20, 100);
        fill_phys_surface_info(q.dest, fresh, query, q.caps, reply);
        cupsFreeDestInfo(fresh);
        // The reply is in whole millimetres, rounded and not cut off: 105.66 gives 106 and 158.5
        // gives 159.
        EXPECT_EQ(get_u32(reply + 8), 106u); // mm, rounded
        EXPECT_EQ(get_u32(reply + 12), 159u);
    }
    run("lpadmin -x " + queue + "; rm -f " + ppd);
}

TEST_F(Registry, JobSettingsToOptions)
{
    queue_info generic("generic"), laser("colorlaser");
    ASSERT_TRUE(generic.caps && laser.caps);
    struct row {
        const char *what;
        queue_info *q;
        zclient::job_settings s;
        std::map<std::string, std::string> expected;
    };
    // Starts from settings that are all zero and changes what the row names, so a row shows
    // everything that differs from an empty request.
    auto with = [](auto f) {
        zclient::job_settings s;
        f(s);
        return s;
    };
    // Copies, scale, paper, orientation and resolution are given with their bit in `fields`, while
    // colour, duplex and source work by their value alone. Values out of range or not offered by
    // the printer produce no option instead of an error. A custom size is cut to whole
    // millimetres: 1016 x 1524 tenths are 101.6 x 152.4 mm and give "Custom.101x152mm".
    const row rows[] = {
        {"all zero", &generic, {}, {}},
        {"copies forced", &generic, with([](auto &s) { s.fields = JS_COPIES; s.copies = 3; }),
         {{"copies", "3"}}},
        {"copies without its bit", &generic, with([](auto &s) { s.copies = 3; }), {}},
        {"scale 0", &generic, with([](auto &s) { s.fields = JS_SCALE; }), {}},
        {"scale 101", &generic, with([](auto &s) { s.fields = JS_SCALE; s.scale = 101; }), {}},
        {"scale 100", &generic, with([](auto &s) { s.fields = JS_SCALE; s.scale = 100; }),
         {{"scaling", "100"}}},
        {"greyscale falls back to monochrome", &generic, with([](auto &s) { s.color = 2; }),
         {{"print-color-mode", "monochrome"}}},
        {"colour", &laser, with([](auto &s) { s.color = 1; }), {{"print-color-mode", "color"}}},
        {"duplex 0 and 4", &laser, with([](auto &s) { s.duplex = 4; }), {}},
        {"duplex without two-sided printing", &generic, with([](auto &s) { s.duplex = 2; }), {}},
        {"duplex short edge", &laser, with([](auto &s) { s.duplex = 3; }),
         {{"sides", "two-sided-short-edge"}}},
        {"portrait", &generic, with([](auto &s) { s.fields = JS_ORIENTATION; s.orientation = 7; }),
         {{"orientation-requested", "3"}}},
        {"600 dpi both", &laser,
         with([](auto &s) { s.fields = JS_X_RESOLUTION | JS_Y_RESOLUTION; s.x_resolution = s.y_resolution = 600; }),
         {{"printer-resolution", "600dpi"}}},
        {"600 dpi from x alone", &laser,
         with([](auto &s) { s.fields = JS_X_RESOLUTION; s.x_resolution = 600; }),
         {{"printer-resolution", "600dpi"}}},
        {"unsupported 600x300", &laser,
         with([](auto &s) { s.fields = JS_X_RESOLUTION | JS_Y_RESOLUTION; s.x_resolution = 600; s.y_resolution = 300; }),
         {}},
        {"resolution bits with zeros", &laser,
         with([](auto &s) { s.fields = JS_X_RESOLUTION | JS_Y_RESOLUTION; }), {}},
        {"paper 9", &generic, with([](auto &s) { s.fields = JS_PAPER_SIZE; s.paper_size = 9; }),
         {{"media", "iso_a4_210x297mm"}}},
        {"custom size", &generic,
         with([](auto &s) { s.fields = JS_PAPER_SIZE | JS_PAPER_WIDTH | JS_PAPER_LENGTH; s.paper_size = 77; s.paper_width = 1016; s.paper_length = 1524; }),
         {{"media", "Custom.101x152mm"}}},
        {"second source", &generic, with([](auto &s) { s.default_source = 2; }),
         {{"media-source", "top"}}},
        {"source beyond the list", &generic, with([](auto &s) { s.default_source = 4; }), {}},
    };
    for (const auto &r : rows) {
        // The settings are packed into the message a client sends, so the conversion reads them at
        // their offsets there.
        auto payload = zclient::encode_start_doc(1, 1, r.s);
        cups_option_t *options = nullptr;
        int n = -1;
        ASSERT_EQ(job_settings_to_options(r.q->dest, r.q->dinfo, payload.data(), r.q->caps,
                                          &options, &n),
                  0);
        // A map makes the order of the options irrelevant, and comparing it whole means that an
        // unexpected extra option fails the row as well.
        std::map<std::string, std::string> got;
        for (int i = 0; i < n; ++i)
            got[options[i].name] = options[i].value;
        EXPECT_EQ(got, r.expected) << r.what;
        // With no option to pass on, the array has to stay null, not be an allocated empty one.
        if (n == 0) {
            EXPECT_EQ(options, nullptr) << r.what;
        }
        cupsFreeOptions(n, options);
    }
    // Missing arguments are answered with -1 before anything is written through the null output
    // pointers.
    EXPECT_EQ(job_settings_to_options(generic.dest, generic.dinfo, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(SurfaceText, FormatResolution)
{
    struct row {
        int x, y;
        const char *text;
    };
    // Equal values are written once, unequal ones as a pair. If one is 0 the other stands for both
    // directions, and if neither is positive the text is empty.
    for (auto r : {row{600, 600, "600dpi"}, row{600, 300, "600x300dpi"}, row{600, 0, "600dpi"},
                   row{0, 300, "300dpi"}, row{0, 0, ""}, row{-1, -1, ""}}) {
        // Filled beforehand, so that an empty result has to be written by the function and can't
        // be left over from the start.
        char buf[64] = "junk";
        format_resolution(buf, sizeof buf, r.x, r.y);
        EXPECT_STREQ(buf, r.text);
    }
}

TEST_F(Registry, UnreachableServerRemovesNothing)
{
    auto c = ready_client();
    auto before = list(c);
    const char *server = getenv("CUPS_SERVER");
    // Copied before the variable is changed, since the pointer from getenv may no longer be valid
    // after setenv.
    std::string saved = server ? server : "";
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    // Needed after each change of the variable, because the library would otherwise go on with the
    // server name it already has.
    cupsSetServer(nullptr);
    // A failed scan has to be told apart from a scan that finds no printers. Taking it for an
    // empty list would announce the whole registry as gone.
    EXPECT_EQ(devs_rescan(), -1);
    setenv("CUPS_SERVER", saved.c_str(), 1);
    cupsSetServer(nullptr);
    EXPECT_FALSE(read_pumped(c, 300));
    EXPECT_EQ(list(c).size(), before.size());
}

} // namespace

namespace {

// A queue of two papers, A4 (its default) and Letter, grey, one
// resolution, no trays: its records are short enough to be written out.
std::string add_two_paper_queue(const std::string &queue)
{
    // The numbers expected in the golden records follow from this text. A4 is 595 x 842 points
    // with a printable area from (18, 36) to (577, 806), which is 559 x 770 points. Changing a
    // paper, a margin or the resolution means working those records out again. The text starts
    // right after the bracket because a PPD file has to begin with its *PPD-Adobe line.
    const std::string ppd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TWOPAPER.PPD"
*Manufacturer: "Test"
*Product: "(Two Papers)"
*ModelName: "Two Papers"
*ShortNickName: "Two Papers"
*NickName: "Two Papers"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*DefaultResolution: 300dpi
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*PageRegion Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 36 577 806"
*ImageableArea Letter/US Letter: "18 36 594 756"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/US Letter: "612 792"
*DefaultFont: Courier
*Font Courier: Standard "(002.004S)" Standard ROM
)PPD";
    const std::string path = std::string(CUPS_SANDBOX_DIR) + "/" + queue + ".ppd";
    std::ofstream(path) << ppd;
    EXPECT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null -P " + path), 0);
    return path;
}

std::string hex_of(const uint8_t *p, size_t n)
{
    std::string out;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        // Sixteen bytes to a line: a new line comes before bytes 16, 32 and so on, a blank before
        // the others, and nothing before the first.
        std::snprintf(b, sizeof b, "%s%02x", i % 16 ? " " : (i ? "\n" : ""), p[i]);
        out += b;
    }
    return out;
}

} // namespace

// One field of a record at its offset: `size` bytes, host order.
struct field {
    // The size is at most 4, since the value is held in 32 bits.
    size_t at, size;
    uint32_t value;
    const char *what;
};

// Every field of `fields` holds its value, and every other byte of the
// record is 0.
void expect_record(const uint8_t *record, size_t length, std::initializer_list<field> fields)
{
    // Marks the bytes that belong to a listed field, so that the rest, padding included, can be
    // checked for 0 afterwards.
    std::vector<bool> covered(length);
    for (const field &f : fields) {
        // Comes before the bytes are read. A failure here leaves this function, not the test that
        // called it.
        ASSERT_LE(f.at + f.size, length) << f.what;
        uint32_t v = 0;
        for (size_t b = 0; b < f.size; ++b) {
            // Puts the value together with the lowest byte first: the bytes 9a 0b give 0x0b9a,
            // which is 2970.
            v |= uint32_t{record[f.at + b]} << (8 * b);
            covered[f.at + b] = true;
        }
        EXPECT_EQ(v, f.value) << f.what << " at " << f.at;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!covered[i]) {
            EXPECT_EQ(record[i], 0) << "byte " << i;
        }
    }
}

TEST_F(Registry, GoldenRecordsOfATwoPaperQueue)
{
    if (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the records below are written out in little-endian order";
    const std::string queue = "twopaper" + std::to_string(getpid());
    const std::string ppd = add_two_paper_queue(queue);
    {
        queue_info q(queue.c_str());
        ASSERT_TRUE(q.caps);
        // These counts fix the length at 132 + 2 * 80 + 8 = 300 bytes. They are asserted first
        // because the dump and the comparison below read that many.
        ASSERT_EQ(get_u32(q.caps + 120), 2u);
        ASSERT_EQ(get_u32(q.caps + 124), 0u);
        ASSERT_EQ(get_u32(q.caps + 128), 1u);
        SCOPED_TRACE("capability record:\n" + hex_of(q.caps, 300));
        // A4 is 595 x 842 points (209.9 x 297.0 mm), Letter 612 x 792.
        expect_record(q.caps, 300, {
            {0, 4, 0x00011c02, "defaults: fields (paper size, copies, quality, colour, duplex, form)"},
            {6, 2, 9, "defaults: paper_size (A4)"},
            {8, 2, 2970, "defaults: paper_length"},
            {10, 2, 2099, "defaults: paper_width"},
            {14, 2, 300, "defaults: print_quality"},
            {16, 2, 1, "defaults: color (monochrome)"},
            {18, 2, 1, "defaults: duplex (one-sided)"},
            {24, 2, 'A', "defaults: form_name"}, {26, 2, '4', "defaults: form_name"},
            {100, 4, 0x0001054f, "fields"},
            {104, 4, 2099, "min_width"},
            {108, 4, 2794, "min_length"},
            {112, 4, 2159, "max_width"},
            {116, 4, 2970, "max_length"},
            {120, 4, 2, "media_count"},
            {128, 4, 1, "resolution_count"},
            {132, 2, 9, "media 1: paper (A4)"},
            {134, 2, 1, "media 1: kind (a Windows number)"},
            {136, 4, 2970, "media 1: paper_length"},
            {140, 4, 2099, "media 1: paper_width"},
            {144, 2, 'A', "media 1: form_name"}, {146, 2, '4', "media 1: form_name"},
            {212, 2, 1, "media 2: paper (Letter)"},
            {214, 2, 1, "media 2: kind"},
            {216, 4, 2794, "media 2: paper_length"},
            {220, 4, 2159, "media 2: paper_width"},
            {224, 2, 'L', "media 2: form_name"}, {226, 2, 'e', ""}, {228, 2, 't', ""},
            {230, 2, 't', ""}, {232, 2, 'e', ""}, {234, 2, 'r', ""},
            {292, 4, 300, "resolution: x_dpi"},
            {296, 4, 300, "resolution: y_dpi"},
        });

        // Job settings: two copies of Letter, landscape, long-edge duplex
        // (which this printer does not do). Landscape pages are turned in
        // the document itself, so CUPS is told portrait.
        uint8_t start_doc[66] = {};
        start_doc[0] = 0x2a;                        // key
        start_doc[4] = 1;                           // printer id
        start_doc[8] = 2;                           // copies
        start_doc[12] = 1;                          // paper_size: Letter
        start_doc[26] = 2;                          // duplex: long edge
        start_doc[28] = 2;                          // orientation: landscape
        start_doc[42] = 0x03;                       // fields: orientation, paper size
        start_doc[43] = 0x01;                       //   and copies (0x100)
        cups_option_t *options = nullptr;
        int n = 0;
        ASSERT_EQ(job_settings_to_options(q.dest, q.dinfo, start_doc, q.caps, &options, &n), 0);
        std::map<std::string, std::string> got;
        for (int i = 0; i < n; ++i)
            got[options[i].name] = options[i].value;
        cupsFreeOptions(n, options);
        // 3 is the IPP value for portrait. There is no "sides" entry, because the duplex request
        // is dropped for a printer that can't do it.
        const std::map<std::string, std::string> expected = {
            {"copies", "2"}, {"media", "na_letter_8.5x11in"}, {"orientation-requested", "3"}};
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(job_is_landscape(start_doc));

        // Surface query for A4 at 300 dpi and its reply.
        uint8_t query[122] = {};
        query[0] = 1;                                // printer id
        query[4] = 0x62;                             // fields: paper size, x and y resolution
        query[8] = 9;                                // paper_size: A4
        query[18] = 0x2c, query[19] = 0x01;          // x_resolution 300
        query[20] = 0x2c, query[21] = 0x01;          // y_resolution 300
        uint8_t reply[92];
        // Filled with a value other than 0, so that a byte the function leaves unwritten fails the
        // comparison, which wants 0 outside the listed fields.
        std::memset(reply, 0xAB, sizeof reply);
        fill_phys_surface_info(q.dest, q.dinfo, query, q.caps, reply);
        SCOPED_TRACE("surface reply:\n" + hex_of(reply, 92));
        // Points become dots by 300 / 72, with the fraction dropped: 559 points give 2329.17 and
        // so 2329, and 842 give 3508.33 and so 3508. The margins of 18 and 36 points give 75 and
        // 150 exactly.
        expect_record(reply, 92, {
            {8, 4, 210, "phys_width_mm"},
            {12, 4, 297, "phys_height_mm"},
            {16, 4, 2329, "printable_width (559 points at 300 dpi)"},
            {20, 4, 3208, "printable_height (770 points)"},
            {24, 4, 300, "x_dpi"},
            {28, 4, 300, "y_dpi"},
            {32, 4, 1, "one"}, {36, 4, 1, "one"}, {40, 4, 1, "one"},
            {44, 4, 2479, "phys_width (595 points)"},
            {48, 4, 3508, "phys_height (842 points)"},
            {52, 4, 75, "offset_x (18 points)"},
            {56, 4, 150, "offset_y (36 points)"},
            {60, 4, 100, "scale_x (per cent)"},
            {64, 4, 100, "scale_y"},
            {68, 4, 1, "one"},
            {72, 4, 1, "bits_per_pixel (a monochrome printer)"},
        });
    }
    // Runs after the block has released the destination data. The registry wasn't rescanned while
    // the queue existed, so it has nothing to forget.
    run("lpadmin -x " + queue + "; rm -f " + ppd);
}

// A queue that names no paper at all prints on A4.
TEST_F(Registry, PaperOfAQueueWithoutMediaIsA4)
{
    queue_info raw("rawq");
    ASSERT_NE(raw.dest, nullptr);
    int width = 0, length = 0;
    // Paper number 0 and no blob leave the function nothing to look a size up from.
    job_paper_size(raw.dest, raw.dinfo, 0, nullptr, &width, &length);
    // This function answers in hundredths of a millimetre, not in the blob's tenths: 21000 x 29700
    // is 210 x 297 mm.
    EXPECT_EQ(width, 21000);
    EXPECT_EQ(length, 29700);
}
