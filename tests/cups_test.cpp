// Printer registry and capability blobs against the private CUPS: what the
// printer list and the notices carry, compared with what CUPS itself reports.
#include "client.h"
#include "devs.h"
#include "page.h"
#include "image.h"
#include "images.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"
#include "windows.h"
#include "main.h"
#include "net.h"

#include <cups/cups.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

using zclient::connection;

namespace {

// What CUPS reports for one destination, in the blob's units.
struct reference {
    struct media {
        std::string name;
        uint32_t width, length;
    };
    std::vector<media> media;
    std::vector<std::string> sources;
    std::vector<std::pair<uint32_t, uint32_t>> resolutions;
    bool color = false, duplex = false;
    std::string default_media;
    int default_dpi = 0;
};

uint32_t tenths(int hundredths)
{
    return static_cast<uint32_t>((hundredths + 5) / 10);
}

reference reference_for(const std::string &printer)
{
    reference ref;
    std::string name = printer, instance;
    if (auto slash = printer.find('/'); slash != std::string::npos) {
        name = printer.substr(0, slash);
        instance = printer.substr(slash + 1);
    }
    cups_dest_t *dests = nullptr;
    int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    cups_dest_t *dest = cupsGetDest(name.c_str(), instance.empty() ? nullptr : instance.c_str(), n, dests);
    EXPECT_NE(dest, nullptr) << printer;
    if (!dest) {
        cupsFreeDests(n, dests);
        return ref;
    }
    cups_dinfo_t *info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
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
    ref.duplex =
        cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, "sides", "two-sided-long-edge") ||
        cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, "sides", "two-sided-short-edge");
    cupsFreeDestInfo(info);
    cupsFreeDests(n, dests);
    return ref;
}

std::string harness_read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Drives the event loop of this process, as a client process would.
void pump(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        event_base_loop(ev_base, EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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
        ev_base = event_base_new();
        ASSERT_NE(ev_base, nullptr);
        ASSERT_EQ(devs_rescan(), 0);
    }

    // A connection of this process's protocol layer, through the handshake.
    connection ready_client()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(net_client_init(sv[0]), 0);
        auto c = connection::adopt(sv[1]);
        auto hs = read_pumped(c, 2000);
        EXPECT_TRUE(hs && hs->header.cmd == CMD_HANDSHAKE);
        c.send(CMD_HANDSHAKE, 0, zclient::encode_handshake(PROTO_VERSION, "test", 1));
        auto reply = read_pumped(c, 2000);
        EXPECT_TRUE(reply && reply->header.status == 0);
        c.send(CMD_HANDSHAKE, 0, {});
        pump(20);
        return c;
    }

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

TEST_F(Registry, PrinterListMatchesCups)
{
    auto c = ready_client();
    auto printers = list(c);
    std::map<std::string, zclient::printer> by_name;
    for (size_t i = 0; i < printers.size(); ++i) {
        by_name[printers[i].name] = printers[i];
        // Identifiers in enumeration order, from 1.
        EXPECT_EQ(printers[i].id, i + 1);
    }
    for (const char *q : {"generic", "generic/draft", "colorlaser", "rawq"})
        ASSERT_TRUE(by_name.count(q)) << q;
    for (const auto &p : printers)
        EXPECT_EQ(p.is_default, p.name == "generic") << p.name;

    for (const char *q : {"generic", "generic/draft", "colorlaser", "rawq"}) {
        SCOPED_TRACE(q);
        const auto &p = by_name[q];
        auto caps = zclient::parse_caps(p.caps);
        ASSERT_TRUE(caps) << "blob length does not match its counts";
        reference ref = reference_for(q);
        EXPECT_EQ(p.caps.size(), 132 + 80 * ref.media.size() + 50 * ref.sources.size() +
                                     8 * ref.resolutions.size());

        ASSERT_EQ(caps->media.size(), ref.media.size());
        uint16_t next_custom = 200;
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
    EXPECT_EQ(laser->media.size(), 34u);
    EXPECT_EQ(laser->resolutions.size(), 3u);
    EXPECT_EQ(laser->duplex_supported, 1u);
    // A borderless variant shares the Windows number of its size but keeps
    // its own name; sizes without a number are numbered from 200.
    EXPECT_EQ(laser->media[0].form_name, "Letter");
    EXPECT_EQ(laser->media[1].paper, 1);
    EXPECT_EQ(laser->media[1].form_name, "oe_letter-fullbleed");
    auto custom = std::find_if(laser->media.begin(), laser->media.end(),
                               [](const auto &m) { return m.kind == 2; });
    ASSERT_NE(custom, laser->media.end());
    EXPECT_EQ(custom->paper, 200);
    EXPECT_EQ(custom->form_name, "custom_5x13in");
    EXPECT_EQ(custom->width, 1270u);
    EXPECT_EQ(custom->length, 3302u);

    auto raw = zclient::parse_caps(by_name["rawq"].caps);
    ASSERT_TRUE(raw);
    EXPECT_EQ(by_name["rawq"].caps.size(), 132u);
    EXPECT_EQ(raw->fields & ~(0x1u | 0x40 | 0x100 | 0x800 | 0x1000 | 0x8000), 0u);
}

TEST_F(Registry, RescansAnnounceQueuesThatComeAndGo)
{
    auto c = ready_client();
    auto before = list(c);
    ASSERT_FALSE(before.empty());
    uint32_t highest = before.back().id;

    // Nothing changed: nothing is sent and identifiers stay.
    ASSERT_EQ(devs_rescan(), 0);
    EXPECT_FALSE(read_pumped(c, 300));
    auto again = list(c);
    ASSERT_EQ(again.size(), before.size());
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].id, before[i].id);
        EXPECT_EQ(again[i].name, before[i].name);
    }

    const std::string queue = "plugq" + std::to_string(getpid());
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    ASSERT_EQ(devs_rescan(), 0);
    auto plugged = read_pumped(c, 2000);
    ASSERT_TRUE(plugged);
    EXPECT_EQ(plugged->header.cmd, CMD_PRINTER_PLUGGED);
    EXPECT_EQ(plugged->header.req_id, 0u);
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
    EXPECT_EQ(again_record->id, record->id + 1);
    run("lpadmin -x " + queue);
    ASSERT_EQ(devs_rescan(), 0);
    EXPECT_TRUE(read_pumped(c, 2000));
}

// Reads what a connection has received until `pred` matches.
template <typename Pred>
std::optional<zclient::message> read_until(connection &c, Pred pred, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
        if (auto m = read_pumped(c, 50); m && pred(*m))
            return m;
    return std::nullopt;
}

TEST_F(Registry, RescanBetweenPagesLeavesTheDocumentIntact)
{
    auto c = ready_client();
    uint32_t generic = 0;
    for (const auto &p : list(c))
        if (p.name == "generic")
            generic = p.id;
    ASSERT_NE(generic, 0u);
    auto a = fixtures::encode_jpeg(fixtures::pattern(13, 7, 3), 13, 7, 3);
    auto b = fixtures::encode_tiff(fixtures::pattern(5, 4, 3), 5, 4, 3, true);

    // The document compared byte for byte below is the hex format's.
    set_page_format(page_format::hex);
    c.start_doc(4, generic, {});
    c.page(4, a);
    pump(200);
    ASSERT_EQ(devs_rescan(), 0);
    c.page(4, b);
    c.end_doc(4, 2);
    auto done = read_until(
        c, [](const zclient::message &m) { return m.header.cmd == CMD_JOB_CTL; }, 20000);
    ASSERT_TRUE(done);
    EXPECT_EQ(get_u32(done->payload.data()), 4u);

    cups_job_t *jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "generic", 1, CUPS_WHICHJOBS_ALL);
    int newest = 0;
    for (int i = 0; i < n; ++i)
        newest = std::max(newest, jobs[i].id);
    cupsFreeJobs(n, jobs);
    ASSERT_GT(newest, 0);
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
    std::snprintf(name, sizeof name, "/spool/d%05d-001", newest);
    std::ifstream in(std::string(CUPS_SANDBOX_DIR) + name, std::ios::binary);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The generic queue's default paper is Letter.
    EXPECT_EQ(doc, "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n%%BeginProlog\n%%EndProlog\n"
                   "%%BeginSetup\n%%EndSetup\n%%Page: 1 1\n" +
                       page(a) + "%%Page: 2 2\n" + page(b) + "%%Trailer\n%%Pages: 2\n%%EOF\n");
    EXPECT_EQ(done->header.status, STATUS_OK);
    set_page_format(page_format::compact);
}

// The CUPS destination, its information and its blob for one queue.
struct queue_info {
    cups_dest_t *dests = nullptr;
    int count = 0;
    cups_dest_t *dest = nullptr;
    cups_dinfo_t *dinfo = nullptr;
    uint8_t *caps = nullptr;
    explicit queue_info(const char *name)
    {
        count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        dest = cupsGetDest(name, nullptr, count, dests);
        if (dest) {
            dinfo = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
            uint32_t len = 0;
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
    auto insert_before = [&](const std::string &at, const std::string &text) {
        size_t pos = ppd.find(at);
        EXPECT_NE(pos, std::string::npos) << at;
        if (pos != std::string::npos)
            ppd.insert(pos, text);
    };
    const std::string photo = "Photo/Photo: \"<</PageSize[299.5 449.3]/ImagingBBox null>>setpagedevice\"\n";
    insert_before("*PageSize Letter/", "*PageSize " + photo);
    insert_before("*PageRegion Letter/", "*PageRegion " + photo);
    insert_before("*ImageableArea Letter/", "*ImageableArea Photo/Photo: \"0 0 299.5 449.3\"\n");
    insert_before("*PaperDimension Letter/", "*PaperDimension Photo/Photo: \"299.5 449.3\"\n");
    insert_before("*CloseUI: *PageSize",
                  "*PageSize Label/Label: \"<</PageSize[90 18]/ImagingBBox null>>setpagedevice\"\n");
    insert_before("*ImageableArea Letter/", "*ImageableArea Label/Label: \"0 0 90 18\"\n");
    insert_before("*PaperDimension Letter/", "*PaperDimension Label/Label: \"90 18\"\n");
    for (const char *key : {"*DefaultPageSize: Letter", "*DefaultPageRegion: Letter"}) {
        std::string k = key;
        size_t pos = ppd.find(k);
        EXPECT_NE(pos, std::string::npos);
        if (pos != std::string::npos)
            ppd.replace(pos, k.size(), k.substr(0, k.size() - 6) + "Photo");
    }
    const std::string path = std::string(CUPS_SANDBOX_DIR) + "/" + queue + ".ppd";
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
        ASSERT_TRUE(q.caps);
        auto caps = zclient::parse_caps({q.caps, 132 + 80 * get_u32(q.caps + 120) +
                                                     50 * get_u32(q.caps + 124) +
                                                     8 * get_u32(q.caps + 128)});
        ASSERT_TRUE(caps);
        ASSERT_FALSE(caps->media.empty());
        char name[64] = {};
        ASSERT_TRUE(get_media_name_by_id_from_caps(q.caps, caps->media[0].paper, name, sizeof name));
        EXPECT_EQ(std::string(name).rfind("custom_105.66x158.5mm", 0), 0u) << name;
        // What CUPS gives once its media database exists: 105.66 x 158.5 mm.
        cups_size_t size{};
        cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, q.dest, q.dinfo, "na_letter_8.5x11in",
                               CUPS_MEDIA_FLAGS_DEFAULT, &size);
        ASSERT_TRUE(cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, q.dest, q.dinfo, name,
                                           CUPS_MEDIA_FLAGS_DEFAULT, &size));
        EXPECT_EQ(caps->media[0].width, tenths(size.width));
        EXPECT_EQ(caps->media[0].length, tenths(size.length));
        EXPECT_EQ(caps->media[0].width, 1057u);
        EXPECT_EQ(caps->media[0].length, 1585u);
        // The defaults record names the same paper with the same size.
        EXPECT_EQ(caps->defaults.paper_width, caps->media[0].width);
        EXPECT_EQ(caps->defaults.paper_length, caps->media[0].length);
        // And so does a surface query for that paper, as the first lookup
        // on another fresh destination information.
        cups_dinfo_t *fresh = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, q.dest);
        ASSERT_NE(fresh, nullptr);
        uint8_t query[122] = {}, reply[92] = {};
        put_u32(query + 4, JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION);
        put_u16(query + 8, caps->media[0].paper);
        put_u16(query + 18, 100);
        put_u16(query + 20, 100);
        fill_phys_surface_info(q.dest, fresh, query, q.caps, reply);
        cupsFreeDestInfo(fresh);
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
    auto with = [](auto f) {
        zclient::job_settings s;
        f(s);
        return s;
    };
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
        auto payload = zclient::encode_start_doc(1, 1, r.s);
        cups_option_t *options = nullptr;
        int n = -1;
        ASSERT_EQ(job_settings_to_options(r.q->dest, r.q->dinfo, payload.data(), r.q->caps,
                                          &options, &n),
                  0);
        std::map<std::string, std::string> got;
        for (int i = 0; i < n; ++i)
            got[options[i].name] = options[i].value;
        EXPECT_EQ(got, r.expected) << r.what;
        if (n == 0) {
            EXPECT_EQ(options, nullptr) << r.what;
        }
        cupsFreeOptions(n, options);
    }
    EXPECT_EQ(job_settings_to_options(generic.dest, generic.dinfo, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(SurfaceText, FormatResolution)
{
    struct row {
        int x, y;
        const char *text;
    };
    for (auto r : {row{600, 600, "600dpi"}, row{600, 300, "600x300dpi"}, row{600, 0, "600dpi"},
                   row{0, 300, "300dpi"}, row{0, 0, ""}, row{-1, -1, ""}}) {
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
    std::string saved = server ? server : "";
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    cupsSetServer(nullptr);
    EXPECT_EQ(devs_rescan(), -1);
    setenv("CUPS_SERVER", saved.c_str(), 1);
    cupsSetServer(nullptr);
    EXPECT_FALSE(read_pumped(c, 300));
    EXPECT_EQ(list(c).size(), before.size());
}

} // namespace
