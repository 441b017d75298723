// What comes out of the printer: jobs through the real service into queues
// of the private CUPS whose file: devices keep what CUPS's filters made of
// the document. The structure CUPS's PostScript filter finds, the job's
// features ahead of the first page, page counting and page ranges, and
// test charts rendered with Ghostscript on every common paper, portrait and
// landscape, through a PostScript and a PDF filter chain.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"
#include "windows.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {

// A PostScript queue of the test's own whose device is a file.
struct file_queue {
    std::string name, out;
};

class Printed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }

    void SetUp() override
    {
        const std::string tag = std::to_string(getpid());
        dir = std::string(CUPS_SANDBOX_DIR) + "/printed-" + tag;
        ASSERT_EQ(run("rm -rf " + dir + " && mkdir -p " + dir), 0);
        chmod(dir.c_str(), 0777);
        // The generic PostScript driver with its duplexer installed.
        ps = add_queue("printedps" + tag, "-m drv:///sample.drv/generic.ppd -o Option1=True");
        // The same driver declared to run through a CUPS filter: CUPS then
        // puts the paper's own PageSize code into the document's setup.
        const std::string ppd = dir + "/filtered.ppd";
        ASSERT_EQ(run("lpadmin -p printedppd" + tag + " -E -v file:///dev/null -m "
                      "drv:///sample.drv/generic.ppd && sed '/^\\*PCFileName/a "
                      "*cupsFilter: \"application/vnd.cups-postscript 0 -\"' " CUPS_SANDBOX_DIR
                      "/ppd/printedppd" + tag + ".ppd > " + ppd +
                      " && lpadmin -x printedppd" + tag),
                  0);
        filtered = add_queue("printedflt" + tag, "-P " + ppd + " -o Option1=True");
        // A colour laser whose driver turns PostScript into PDF.
        std::string model;
        FILE *p = popen("lpinfo -m 2>/dev/null | awk '/HP-Color_LaserJet_CM3530_MFP-PDF.ppd/ "
                        "{print $1; exit}'",
                        "r");
        char line[512] = {};
        if (p && std::fgets(line, sizeof line, p))
            model = line;
        if (p)
            pclose(p);
        model.erase(model.find_last_not_of("\n") + 1);
        ASSERT_FALSE(model.empty());
        pdf = add_queue("printedpdf" + tag, "-m " + model);

        svc.emplace(service::start({"-D", "-v", "debug"}));
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->handshake(), 0);
        auto list = c->printer_list();
        ASSERT_TRUE(list);
        for (const auto &pr : *list) {
            ids[pr.name] = pr.id;
            caps[pr.name] = pr.caps;
        }
        for (const auto *q : {&ps, &filtered, &pdf})
            ASSERT_TRUE(ids.count(q->name)) << q->name;
        conn.emplace(std::move(*c));
    }

    void TearDown() override
    {
        conn.reset();
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
        }
        for (const auto *q : {&ps, &filtered, &pdf})
            if (!q->name.empty())
                run("lpadmin -x " + q->name);
        run("rm -rf " + dir);
    }

    file_queue add_queue(const std::string &name, const std::string &driver)
    {
        file_queue q{name, dir + "/" + name + ".out"};
        EXPECT_EQ(run("lpadmin -p " + name + " -E -v file://" + q.out + " " + driver), 0);
        return q;
    }

    // Prints the pages through the service and waits until CUPS has sent
    // the job to its device; what the device got.
    std::string print(const file_queue &q, uint32_t key,
                      const std::vector<std::vector<uint8_t>> &pages,
                      const zclient::job_settings &s, int *cups_id = nullptr)
    {
        unlink(q.out.c_str());
        EXPECT_TRUE(conn->start_doc(key, ids[q.name], s));
        for (const auto &p : pages)
            EXPECT_TRUE(conn->page(key, p));
        EXPECT_TRUE(conn->end_doc(key, static_cast<uint32_t>(pages.size())));
        EXPECT_EQ(conn->wait_completed(key, 60000), STATUS_OK) << svc->err();
        auto jobs = jobs_of(q.name);
        int id = jobs.empty() ? 0 : jobs.back().id;
        EXPECT_TRUE(wait_state(q.name, id, IPP_JSTATE_COMPLETED, 60000))
            << q.name << " job " << id << "\n"
            << harness::read_file(std::string(CUPS_SANDBOX_DIR) + "/log/error_log");
        if (cups_id)
            *cups_id = id;
        return harness::read_file(q.out);
    }

public:
    const file_queue &ps_queue() const { return ps; }
    const file_queue &pdf_queue() const { return pdf; }
    const std::vector<uint8_t> &caps_of(const std::string &q) { return caps[q]; }
    uint32_t id_of(const std::string &q) { return ids[q]; }
    zclient::connection &session() { return *conn; }
    const std::string &folder() const { return dir; }
    std::string print_on(const file_queue &q, uint32_t key,
                         const std::vector<std::vector<uint8_t>> &pages,
                         const zclient::job_settings &s)
    {
        return print(q, key, pages, s);
    }
    // The service again, with other options, and a new connection.
    void restart_service(const std::vector<std::string> &options,
                         const std::vector<std::string> &env = {})
    {
        conn.reset();
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
        std::vector<std::string> args = {"-D", "-v", "debug"};
        args.insert(args.end(), options.begin(), options.end());
        svc.emplace(service::start(args, {}, true, env));
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->handshake(), 0);
        auto list = c->printer_list();
        ASSERT_TRUE(list);
        for (const auto &pr : *list)
            ids[pr.name] = pr.id;
        conn.emplace(std::move(*c));
    }

protected:
    std::string dir;
    file_queue ps, filtered, pdf;
    std::optional<service> svc;
    std::optional<connection> conn;
    std::map<std::string, uint32_t> ids;
    std::map<std::string, std::vector<uint8_t>> caps;
};

// The pages CUPS counted for a job in its page log.
int pages_logged(int job_id)
{
    std::istringstream log(harness::read_file(std::string(CUPS_SANDBOX_DIR) + "/log/page_log"));
    std::string line;
    int total = -1;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string queue, user, date, word;
        int id = 0;
        fields >> queue >> user >> id;
        if (id != job_id)
            continue;
        while (fields >> word)
            if (word == "total" && fields >> total)
                break;
    }
    return total;
}

std::vector<uint8_t> page_of_width(int width)
{
    return fixtures::encode_jpeg(fixtures::pattern(width, 10, 3), width, 10, 3);
}

TEST_F(Printed, SetupBeforeTheFirstPageAndPagesCounted)
{
    zclient::job_settings s;
    s.fields = JS_PAPER_SIZE;
    s.paper_size = 1; // Letter
    s.duplex = 2;     // long edge
    int id = 0;
    const std::string out =
        print(ps, 1, {page_of_width(20), page_of_width(21), page_of_width(22)}, s, &id);
    ASSERT_FALSE(out.empty());

    // CUPS's filter found three pages and put the job's features into the
    // setup section, ahead of everything the first page draws.
    const size_t setup = out.find("%%BeginSetup"), duplex = out.find("*Duplex DuplexNoTumble"),
                 end_setup = out.find("%%EndSetup"), first_page = out.find("%%Page: 1 1"),
                 drawing = out.find("colorimage");
    ASSERT_NE(setup, std::string::npos) << out.substr(0, 2000);
    EXPECT_LT(setup, duplex);
    EXPECT_LT(duplex, end_setup);
    EXPECT_LT(end_setup, first_page);
    EXPECT_LT(first_page, drawing);
    EXPECT_NE(out.find("%%Page: 3 3"), std::string::npos);
    EXPECT_NE(out.find("%%Pages: 3\n"), std::string::npos);
    // The pages are laid out on Letter: its imageable area in points.
    EXPECT_NE(out.find("%%PageBoundingBox: 12 12 600 780"), std::string::npos);
    EXPECT_TRUE(harness::eventually([&] { return pages_logged(id) == 3; }, 10000))
        << harness::read_file(std::string(CUPS_SANDBOX_DIR) + "/log/page_log");

    // Printed again by CUPS with a page range, the document gives page 2
    // alone: the pages are told apart by their image widths.
    const std::string again = dir + "/again.ps";
    ASSERT_EQ(run("cp " + std::string(CUPS_SANDBOX_DIR) + "/spool/d" +
                  [&] {
                      char n[16];
                      std::snprintf(n, sizeof n, "%05d", id);
                      return std::string(n);
                  }() +
                  "-001 " + again),
              0);
    unlink(ps.out.c_str());
    ASSERT_EQ(run("lp -d " + ps.name + " -o page-ranges=2 " + again), 0);
    ASSERT_TRUE(harness::eventually([&] { return jobs_of(ps.name).back().id > id; }, 5000));
    ASSERT_TRUE(wait_state(ps.name, jobs_of(ps.name).back().id, IPP_JSTATE_COMPLETED, 30000));
    const std::string ranged = harness::read_file(ps.out);
    EXPECT_NE(ranged.find("/Width 21 /Height 10 "), std::string::npos);
    EXPECT_EQ(ranged.find("/Width 20 /Height 10 "), std::string::npos);
    EXPECT_EQ(ranged.find("/Width 22 /Height 10 "), std::string::npos);
    EXPECT_NE(ranged.find("%%Pages: 1\n"), std::string::npos);

    // A driver that asks for it gets the job's page size code in the setup.
    const std::string code = print(filtered, 2, {page_of_width(20)}, s);
    const size_t page_size = code.find("%%BeginFeature: *PageSize Letter");
    ASSERT_NE(page_size, std::string::npos) << code.substr(0, 3000);
    EXPECT_LT(page_size, code.find("%%EndSetup"));
    EXPECT_LT(code.find("%%EndSetup"), code.find("%%Page: 1 1"));
}

// A test chart: a black frame at the edges, a mark of its own colour in
// each corner and a "top" mark at the middle of the top edge.
struct chart {
    int width, height, frame, mark;
};

constexpr uint8_t BLACK[3] = {0, 0, 0}, RED[3] = {255, 0, 0}, GREEN[3] = {0, 255, 0},
                  BLUE[3] = {0, 0, 255}, YELLOW[3] = {255, 255, 0}, MAGENTA[3] = {255, 0, 255},
                  WHITE[3] = {255, 255, 255};

// A box in fractions of the image: left, top, right, bottom.
struct box {
    double x0, y0, x1, y1;
};

std::vector<uint8_t> draw_chart(const chart &c)
{
    std::vector<uint8_t> px(static_cast<size_t>(c.width) * c.height * 3, 255);
    auto fill = [&](int x0, int y0, int x1, int y1, const uint8_t *rgb) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                std::copy(rgb, rgb + 3, &px[(static_cast<size_t>(y) * c.width + x) * 3]);
    };
    const int w = c.width, h = c.height, f = c.frame, m = c.mark;
    fill(0, 0, w, f, BLACK);
    fill(0, h - f, w, h, BLACK);
    fill(0, 0, f, h, BLACK);
    fill(w - f, 0, w, h, BLACK);
    fill(f, f, f + m, f + m, RED);
    fill(w - f - m, f, w - f, f + m, GREEN);
    fill(f, h - f - m, f + m, h - f, BLUE);
    fill(w - f - m, h - f - m, w - f, h - f, YELLOW);
    fill(w / 2 - m / 2, f, w / 2 + m / 2, f + m / 2, MAGENTA);
    return px;
}

// Where each mark of the chart is, in fractions of the chart.
std::map<const uint8_t *, box> chart_marks(const chart &c)
{
    const double w = c.width, h = c.height, f = c.frame, m = c.mark;
    return {
        {RED, {f / w, f / h, (f + m) / w, (f + m) / h}},
        {GREEN, {(w - f - m) / w, f / h, (w - f) / w, (f + m) / h}},
        {BLUE, {f / w, (h - f - m) / h, (f + m) / w, (h - f) / h}},
        {YELLOW, {(w - f - m) / w, (h - f - m) / h, (w - f) / w, (h - f) / h}},
        {MAGENTA, {(std::floor(w / 2) - std::floor(m / 2)) / w, f / h,
                   (std::floor(w / 2) + std::floor(m / 2)) / w, (f + std::floor(m / 2)) / h}},
    };
}

// Where a box of a landscape chart lands on the portrait sheet: the chart
// turned a quarter to the left, its top along the sheet's left edge.
box turned_left(const box &b)
{
    return {b.y0, 1 - b.x1, b.y1, 1 - b.x0};
}

struct rendering {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    bool is(int x, int y, const uint8_t *c) const
    {
        const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        for (int i = 0; i < 3; ++i)
            if (std::abs(p[i] - c[i]) > 60)
                return false;
        return true;
    }
    // The box of the pixels of colour `c`, in fractions of the page.
    std::optional<box> find(const uint8_t *c) const
    {
        int x0 = width, y0 = height, x1 = -1, y1 = -1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (is(x, y, c)) {
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x + 1);
                    y1 = std::max(y1, y + 1);
                }
        if (x1 < 0)
            return std::nullopt;
        return box{double(x0) / width, double(y0) / height, double(x1) / width,
                   double(y1) / height};
    }
};

// Renders the first page of what a device got with Ghostscript, on a sheet
// of the paper's size in points. A PDF wrapped in printer job language is
// taken out of its wrapping first.
std::optional<rendering> render(const std::string &device_data, const std::string &dir,
                                int width_pt, int length_pt, int dpi)
{
    std::string data = device_data;
    const std::string input = dir + "/render.in", output = dir + "/render.ppm";
    if (size_t pdf = data.find("%PDF-"); pdf != std::string::npos && pdf < 4096) {
        size_t eof = data.rfind("%%EOF");
        data = data.substr(pdf, eof == std::string::npos ? std::string::npos : eof + 5 - pdf);
    }
    std::ofstream(input, std::ios::binary) << data;
    const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -dFirstPage=1 "
                                "-dLastPage=1 -r" +
                                std::to_string(dpi) + " -dDEVICEWIDTHPOINTS=" +
                                std::to_string(width_pt) + " -dDEVICEHEIGHTPOINTS=" +
                                std::to_string(length_pt) + " -dFIXEDMEDIA -sOutputFile=" + output +
                                " " + input + " > " + dir + "/render.log 2>&1";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command << "\n" << harness::read_file(dir + "/render.log");
        return std::nullopt;
    }
    rendering r;
    if (!fixtures::read_ppm(output, r.rgb, r.width, r.height))
        return std::nullopt;
    return r;
}

struct paper {
    const char *name;
    uint16_t number;
    int width_pt, length_pt;
};
const paper PAPERS[] = {
    {"A4", 9, 595, 842}, {"Letter", 1, 612, 792}, {"A5", 11, 420, 595},
    {"Legal", 5, 612, 1008}, {"A3", 8, 842, 1191},
};

// Prints a chart drawn at exactly the size the surface query gives for the
// job's settings, on each paper portrait and landscape, on the PostScript
// and the PDF queue; renders what each device got and finds every mark
// where the chart has it, at its own size: nothing cut off, stretched or
// turned the wrong way, the frame along all four edges of the sheet.
// `encode` makes the page image of the chart's RGB.
template <typename Encode>
void charts_fill_papers(Printed &t, const std::vector<paper> &papers, Encode encode, uint32_t key)
{
    constexpr int CHART_DPI = 30, RENDER_DPI = 24;
    constexpr double TOLERANCE = 0.03;
    for (const file_queue *q : {&t.ps_queue(), &t.pdf_queue()}) {
        auto offered = zclient::parse_caps(t.caps_of(q->name));
        ASSERT_TRUE(offered);
        for (const auto &p : papers) {
            const bool has = std::any_of(offered->media.begin(), offered->media.end(),
                                         [&](const auto &m) { return m.paper == p.number; });
            if (!has) {
                EXPECT_NE(q, &t.ps_queue()) << "the PostScript queue offers " << p.name;
                continue;
            }
            for (bool landscape : {false, true}) {
                const std::string what = q->name + " " + p.name +
                                         (landscape ? " landscape" : " portrait");
                SCOPED_TRACE(what);
                zclient::surface_query sq;
                sq.printer_id = t.id_of(q->name);
                sq.fields = JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION |
                            (landscape ? uint32_t{JS_ORIENTATION} : 0u);
                sq.paper_size = p.number;
                sq.orientation = landscape ? 2 : 1;
                sq.x_resolution = sq.y_resolution = CHART_DPI;
                int8_t status = -1;
                auto surface = t.session().query_surface(sq, status);
                ASSERT_TRUE(surface);
                const int w = static_cast<int>(surface->phys_width),
                          h = static_cast<int>(surface->phys_height);
                ASSERT_EQ(landscape, w > h);
                const chart c{w, h, std::max(2, std::min(w, h) / 40), std::min(w, h) / 6};

                zclient::job_settings s;
                s.fields = JS_PAPER_SIZE | (landscape ? uint32_t{JS_ORIENTATION} : 0u);
                s.paper_size = p.number;
                s.orientation = landscape ? 2 : 1;
                const std::string out = t.print_on(*q, key++, {encode(draw_chart(c), w, h)}, s);
                ASSERT_FALSE(out.empty());
                auto r = render(out, t.folder(), p.width_pt, p.length_pt, RENDER_DPI);
                ASSERT_TRUE(r);
                for (const auto &[colour, expected] : chart_marks(c)) {
                    const box want = landscape ? turned_left(expected) : expected;
                    auto got = r->find(colour);
                    ASSERT_TRUE(got) << "colour " << int(colour[0]) << "," << int(colour[1])
                                     << "," << int(colour[2]);
                    EXPECT_NEAR(got->x0, want.x0, TOLERANCE);
                    EXPECT_NEAR(got->y0, want.y0, TOLERANCE);
                    EXPECT_NEAR(got->x1, want.x1, TOLERANCE);
                    EXPECT_NEAR(got->y1, want.y1, TOLERANCE);
                }
                const int mx = r->width / 2, my = r->height / 2;
                EXPECT_TRUE(r->is(mx, 0, BLACK) && r->is(mx, r->height - 1, BLACK));
                EXPECT_TRUE(r->is(0, my, BLACK) && r->is(r->width - 1, my, BLACK));
                EXPECT_FALSE(r->is(mx, my, BLACK));
            }
        }
    }
}

std::vector<uint8_t> chart_tiff(const std::vector<uint8_t> &rgb, int w, int h)
{
    return fixtures::encode_tiff(rgb, w, h, 3, false);
}

TEST_F(Printed, ChartsFillEveryPaperUpright)
{
    charts_fill_papers(*this, {std::begin(PAPERS), std::end(PAPERS)}, chart_tiff, 100);
}

// A TIFF rewritten by tiffcp with `options`.
std::vector<uint8_t> tiffcp(const std::string &dir, const std::vector<uint8_t> &tiff, const std::string &options)
{
    const std::string in = dir + "/tiffcp.in.tif", out = dir + "/tiffcp.out.tif";
    fixtures::write_file(in, tiff);
    EXPECT_EQ(std::system(("tiffcp " + options + " " + in + " " + out).c_str()), 0) << options;
    const std::string bytes = harness::read_file(out);
    return {bytes.begin(), bytes.end()};
}

// TIFF pages whose strips go into the document as they came come out of
// both filter chains where they belong: charts as LZW strips of 8 rows; a
// fax page (Group 4, white is zero) with one black block at its middle.
TEST_F(Printed, TiffStripsAsTheyCameComeOutWhereTheyBelong)
{
    const std::vector<paper> papers = {PAPERS[0]};
    const std::string dir = folder();
    charts_fill_papers(
        *this, papers,
        [&](const std::vector<uint8_t> &rgb, int w, int h) {
            return tiffcp(dir, fixtures::encode_tiff(rgb, w, h, 3, false), "-c lzw -r 8");
        },
        400);
    auto jobs = jobs_of(pdf_queue().name);
    ASSERT_FALSE(jobs.empty());
    const std::string doc = spooled(jobs.back().id);
    EXPECT_NE(doc.find("/LZWDecode filter def"), std::string::npos);
    EXPECT_NE(doc.find("0 8 s\n"), std::string::npos) << "the first strip's call";

    static int block[4];
    const int w = 2480, h = 3508;
    block[0] = w * 2 / 5, block[1] = w * 3 / 5, block[2] = h * 2 / 5, block[3] = h * 3 / 5;
    const auto fax = tiffcp(dir, fixtures::encode_strip_tiff(w, h, 1, 1, 0, false, [](int y, std::vector<uint8_t> &out) {
                                std::fill(out.begin(), out.end(), 0);
                                if (y >= block[2] && y < block[3])
                                    for (int x = block[0]; x < block[1]; ++x)
                                        out[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                            }),
                            "-c g4");
    for (const file_queue *q : {&ps_queue(), &pdf_queue()}) {
        SCOPED_TRACE(q->name);
        zclient::job_settings s;
        s.fields = JS_PAPER_SIZE;
        s.paper_size = 9; // A4
        const std::string out = print_on(*q, 500, {fax}, s);
        auto r = render(out, dir, 595, 842, 24);
        ASSERT_TRUE(r);
        auto black = r->find(BLACK);
        ASSERT_TRUE(black);
        EXPECT_NEAR(black->x0, 0.4, 0.02);
        EXPECT_NEAR(black->x1, 0.6, 0.02);
        EXPECT_NEAR(black->y0, 0.4, 0.02);
        EXPECT_NEAR(black->y1, 0.6, 0.02);
        EXPECT_TRUE(r->is(r->width / 5, r->height / 5, WHITE));
        jobs = jobs_of(q->name);
        ASSERT_FALSE(jobs.empty());
        EXPECT_NE(spooled(jobs.back().id).find("/CCITTFaxDecode filter def"), std::string::npos);
    }
}

TEST_F(Printed, CompactPagesFillThePaperToo)
{
    // Chosen in the environment (a unit's environment file).
    restart_service({}, {"ZOZERODE_PAGE_FORMAT=compact"});
    const std::vector<paper> papers = {PAPERS[0], PAPERS[1]};
    // A TIFF goes as LZW-compressed rows, a baseline JPEG as it came.
    charts_fill_papers(*this, papers, chart_tiff, 200);
    charts_fill_papers(
        *this, papers,
        [](const std::vector<uint8_t> &rgb, int w, int h) {
            return fixtures::encode_jpeg(rgb, w, h, 3, 95);
        },
        300);
    // The spooled document holds the JPEG, not its pixels in hex.
    auto jobs = jobs_of(pdf_queue().name);
    ASSERT_FALSE(jobs.empty());
    const std::string doc = spooled(jobs.back().id);
    EXPECT_NE(doc.find("/DCTDecode filter"), std::string::npos);
    EXPECT_EQ(doc.find("colorimage"), std::string::npos);

    // The command line has the last word; unknown names are refused at start.
    restart_service({"-f", "hex"}, {"ZOZERODE_PAGE_FORMAT=compact"});
    print_on(pdf_queue(), 77, {chart_tiff(fixtures::pattern(40, 30, 3), 40, 30)}, {});
    jobs = jobs_of(pdf_queue().name);
    ASSERT_FALSE(jobs.empty());
    EXPECT_NE(spooled(jobs.back().id).find("colorimage"), std::string::npos);
    // A wrong -f gets the usage; a wrong setting in the environment its
    // line and where the options are.
    const struct {
        std::vector<std::string> args, env;
        std::string told;
    } wrong[] = {{{"-D", "-f", "jpeg"}, {}, "Usage: "},
                 {{"-D"}, {"ZOZERODE_PAGE_FORMAT=Compact"}, "ZOZERODE_PAGE_FORMAT: unknown page format 'Compact'\nTry '"}};
    for (const auto &w : wrong) {
        auto bad = service::start(w.args, {}, false, w.env);
        EXPECT_EQ(bad.wait_exit(5000), 1);
        EXPECT_NE(bad.err().find(w.told), std::string::npos) << bad.err();
    }
}

} // namespace

namespace {

// A queue whose driver declares PostScript Level 1 gets the hex format by
// itself; a Level 2 queue the compact default.
TEST(PageFormat, LevelOneQueueGetsHex)
{
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string tag = std::to_string(getpid());
    const std::string level1 = "levelone" + tag, level2 = "leveltwo" + tag;
    const std::string ppd = "/tmp/level1-" + tag + ".ppd";
    ASSERT_EQ(run("lpadmin -p " + level2 + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    ASSERT_EQ(run("sed 's/^[*]LanguageLevel: \"2\"/*LanguageLevel: \"1\"/' " + std::string(CUPS_SANDBOX_DIR) +
                  "/ppd/" + level2 + ".ppd > " + ppd + " && grep -q 'LanguageLevel: \"1\"' " + ppd),
              0);
    ASSERT_EQ(run("lpadmin -p " + level1 + " -E -v file:///dev/null -P " + ppd), 0);
    auto svc = service::start({"-D", "-v", "debug"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    std::map<std::string, uint32_t> ids;
    for (const auto &p : c->printer_list().value_or(std::vector<zclient::printer>{}))
        ids[p.name] = p.id;
    const auto jpeg = fixtures::encode_jpeg(fixtures::pattern(21, 10, 3), 21, 10, 3);
    uint32_t key = 1;
    for (const auto &[queue, hex] : {std::pair{level1, true}, std::pair{level2, false}}) {
        SCOPED_TRACE(queue);
        ASSERT_NE(ids[queue], 0u);
        ASSERT_TRUE(c->start_doc(key, ids[queue], {}));
        ASSERT_TRUE(c->page(key, jpeg));
        ASSERT_TRUE(c->end_doc(key, 1));
        EXPECT_EQ(c->wait_completed(key, 20000), STATUS_OK) << svc.err();
        ++key;
        const auto jobs = jobs_of(queue);
        ASSERT_FALSE(jobs.empty());
        const std::string doc = spooled(jobs.back().id);
        EXPECT_EQ(doc.find("colorimage") != std::string::npos, hex);
        EXPECT_EQ(doc.find("/DCTDecode") != std::string::npos, !hex);
    }
    svc.signal(SIGTERM);
    svc.wait_exit(5000);
    run("lpadmin -x " + level1 + "; lpadmin -x " + level2 + "; rm -f " + ppd);
}

} // namespace

namespace {

// A driverless colour printer of the test's own (a colour speed makes the
// simulator one): CUPS's IPP printer simulator taking PWG raster, which
// keeps every job it is sent, on a private system bus (it needs one for
// DNS-SD even when it registers nothing).
class ipp_everywhere_printer {
public:
    explicit ipp_everywhere_printer(const std::string &dir) : dir_(dir)
    {
        run("mkdir -p " + dir + "/jobs " + dir + "/spool");
        std::ofstream(dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << dir << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                      "<allow own=\"*\"/></policy></busconfig>\n";
        std::ofstream(dir + "/keep.sh") << "#!/bin/sh\ncp \"$1\" " << dir << "/jobs/$(date +%s%N).pwg\n";
        chmod((dir + "/keep.sh").c_str(), 0755);
        port = 30000 + getpid() % 20000;
        // The pid goes to a descriptor of its own: run() sends the output away.
        started = run("dbus-daemon --config-file=" + dir + "/bus.conf --fork --print-pid=3 3> " + dir +
                      "/bus.pid") == 0 &&
                  // The simulator's own pid is kept (setsid may fork), for the end.
                  run("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/bus setsid sh -c 'echo $$ > " + dir +
                      "/printer.pid; exec ippeveprinter -s 10,10 -n localhost -p " + std::to_string(port) +
                      " -r off -f image/pwg-raster -c " + dir + "/keep.sh -d " + dir +
                      "/spool zozerode-everywhere' > " + dir + "/printer.log 2>&1 &") == 0 &&
                  harness::eventually(
                      [&] {
                          return run("ipptool -q ipp://localhost:" + std::to_string(port) +
                                     "/ipp/print get-printer-attributes.test") == 0;
                      },
                      10000);
    }
    ~ipp_everywhere_printer()
    {
        run("kill $(cat " + dir_ + "/printer.pid) $(cat " + dir_ + "/bus.pid)");
    }
    // The jobs kept so far, oldest first.
    std::vector<std::string> jobs() const
    {
        std::vector<std::string> names;
        FILE *p = popen(("ls " + dir_ + "/jobs").c_str(), "r");
        char line[256];
        while (p && std::fgets(line, sizeof line, p)) {
            std::string n(line);
            n.erase(n.find_last_not_of("\n") + 1);
            names.push_back(dir_ + "/jobs/" + n);
        }
        if (p)
            pclose(p);
        std::sort(names.begin(), names.end());
        return names;
    }
    int port = 0;
    bool started = false;

private:
    std::string dir_;
};

// The first page of a PWG raster file, every eighth pixel each way, as RGB.
std::optional<rendering> read_pwg(const std::string &path, cups_page_header2_t &header)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
    std::optional<rendering> r;
    if (ras && cupsRasterReadHeader2(ras, &header) &&
        (header.cupsColorSpace == CUPS_CSPACE_SRGB || header.cupsColorSpace == CUPS_CSPACE_SW ||
         header.cupsColorSpace == CUPS_CSPACE_RGB) &&
        header.cupsBitsPerColor == 8) {
        const int step = 8, bpp = static_cast<int>(header.cupsBitsPerPixel / 8);
        r.emplace();
        r->width = static_cast<int>(header.cupsWidth) / step;
        r->height = static_cast<int>(header.cupsHeight) / step;
        std::vector<uint8_t> line(header.cupsBytesPerLine);
        for (unsigned y = 0; y < header.cupsHeight; ++y) {
            if (cupsRasterReadPixels(ras, line.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine) {
                r.reset();
                break;
            }
            if (y % step != 0 || static_cast<int>(y / step) >= r->height)
                continue;
            for (int x = 0; x < r->width; ++x) {
                const uint8_t *p = &line[static_cast<size_t>(x) * step * bpp];
                for (int i = 0; i < 3; ++i)
                    r->rgb.push_back(bpp == 1 ? p[0] : p[i]);
            }
        }
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    return r;
}

// A chart printed in the default format on a driverless queue (made with
// lpadmin -m everywhere in front of the IPP printer simulator, which gets
// PWG raster from CUPS's filters) comes out with every mark where the chart
// has it, on A4 and Letter, portrait and landscape.
TEST(Driverless, ChartsComeOutWhereTheyBelong)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a scheduler of its own";
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string dir = "/tmp/everywhere";
    harness::extra_cups cups(dir + "-cups", "NO_QUEUES=1");
    ASSERT_TRUE(cups.started());
    ipp_everywhere_printer printer(dir);
    ASSERT_TRUE(printer.started) << harness::read_file(dir + "/printer.log");
    const std::string server = "CUPS_SERVER=" + dir + "-cups/cups.sock";
    ASSERT_EQ(run(server + " lpadmin -p everywhere -E -v ipp://localhost:" + std::to_string(printer.port) +
                  "/ipp/print -m everywhere"),
              0);
    // lpadmin returns before the queue's PPD is written.
    ASSERT_TRUE(harness::eventually([&] { return run("test -s " + dir + "-cups/ppd/everywhere.ppd") == 0; }, 20000));
    auto svc = service::start({"-D", "-v", "info"}, {}, true, {server, "CUPS_SERVERROOT=" + dir + "-cups"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    uint32_t id = 0;
    for (const auto &p : c->printer_list().value_or(std::vector<zclient::printer>{}))
        if (p.name == "everywhere")
            id = p.id;
    ASSERT_NE(id, 0u);
    uint32_t key = 1;
    constexpr double TOLERANCE = 0.03;
    for (const paper &p : {PAPERS[0], PAPERS[1]})
        for (bool landscape : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (landscape ? " landscape" : " portrait"));
            zclient::surface_query sq;
            sq.printer_id = id;
            sq.fields = JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION | (landscape ? uint32_t{JS_ORIENTATION} : 0u);
            sq.paper_size = p.number;
            sq.orientation = landscape ? 2 : 1;
            sq.x_resolution = sq.y_resolution = 30;
            int8_t status = -1;
            auto surface = c->query_surface(sq, status);
            ASSERT_TRUE(surface);
            const int w = static_cast<int>(surface->phys_width), h = static_cast<int>(surface->phys_height);
            const chart ch{w, h, std::max(2, std::min(w, h) / 40), std::min(w, h) / 6};
            zclient::job_settings s;
            s.fields = JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION | (landscape ? uint32_t{JS_ORIENTATION} : 0u);
            s.paper_size = p.number;
            s.orientation = landscape ? 2 : 1;
            s.x_resolution = s.y_resolution = 300;
            s.color = 1; // colour
            const size_t before = printer.jobs().size();
            ASSERT_TRUE(c->start_doc(key, id, s));
            ASSERT_TRUE(c->page(key, fixtures::encode_jpeg(draw_chart(ch), w, h, 3, 95)));
            ASSERT_TRUE(c->end_doc(key, 1));
            EXPECT_EQ(c->wait_completed(key, 60000), STATUS_OK) << svc.err();
            ++key;
            ASSERT_TRUE(harness::eventually([&] { return printer.jobs().size() > before; }, 60000))
                << harness::read_file(dir + "-cups/log/error_log");
            // The simulator copies the file once the job is complete.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cups_page_header2_t header{};
            auto r = read_pwg(printer.jobs().back(), header);
            ASSERT_TRUE(r) << "colour space " << header.cupsColorSpace << ", " << header.cupsBitsPerColor << " bits";
            EXPECT_EQ(header.PageSize[0], static_cast<unsigned>(p.width_pt));
            EXPECT_EQ(header.PageSize[1], static_cast<unsigned>(p.length_pt));
            for (const auto &[colour, expected] : chart_marks(ch)) {
                const box want = landscape ? turned_left(expected) : expected;
                auto got = r->find(colour);
                ASSERT_TRUE(got) << "colour " << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
                EXPECT_NEAR(got->x0, want.x0, TOLERANCE);
                EXPECT_NEAR(got->y0, want.y0, TOLERANCE);
                EXPECT_NEAR(got->x1, want.x1, TOLERANCE);
                EXPECT_NEAR(got->y1, want.y1, TOLERANCE);
            }
        }
    svc.signal(SIGTERM);
    svc.wait_exit(5000);
}

} // namespace
