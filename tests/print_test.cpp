// Printing through the real service into the private CUPS: documents as
// CUPS spooled them, options as CUPS recorded them, job control, surface
// queries and teardown.
#include "client.h"
#include "harness.h"
#include "printing.h"
#include "images.h"
#include "windows.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using harness::service;
using zclient::connection;

namespace {

using namespace printing;

// A queue of this test's own, the service, and a ready connection.
class Printing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }

    void SetUp() override
    {
        queue = "jobs" + std::to_string(getpid());
        ASSERT_EQ(run("lpadmin -p " + queue +
                      " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"),
                  0);
        svc.emplace(service::start({"-D", "-v", "debug", "-f", "hex"}));
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->handshake(), 0);
        auto list = c->printer_list();
        ASSERT_TRUE(list);
        for (const auto &p : *list)
            ids[p.name] = p.id;
        ASSERT_TRUE(ids.count(queue));
        conn.emplace(std::move(*c));
    }

    void TearDown() override
    {
        conn.reset();
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
        run("lpadmin -x " + queue);
    }

    // Prints `pages` as job `key` and waits for its completion.
    int print(uint32_t key, const std::vector<std::vector<uint8_t>> &pages,
              const zclient::job_settings &s = {})
    {
        EXPECT_TRUE(conn->start_doc(key, ids[queue], s));
        for (const auto &p : pages)
            EXPECT_TRUE(conn->page(key, p));
        EXPECT_TRUE(conn->end_doc(key, static_cast<uint32_t>(pages.size())));
        EXPECT_EQ(conn->wait_completed(key, 20000), STATUS_OK) << svc->err();
        auto jobs = jobs_of(queue);
        return jobs.empty() ? 0 : jobs.back().id;
    }

    std::string queue;
    std::optional<service> svc;
    std::optional<connection> conn;
    std::map<std::string, uint32_t> ids;
};

// The paper of the test's queue when a job names none: its default.
constexpr ps_page_area LETTER{612, 792, false};

// The first line of a log that contains `needle`, or "".
std::string log_line(const std::string &log, const std::string &needle)
{
    const size_t at = log.find(needle);
    if (at == std::string::npos)
        return "";
    const size_t start = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      end == std::string::npos ? std::string::npos : end - start - 1);
}

std::vector<uint8_t> small_jpeg(int seed = 0)
{
    return fixtures::encode_jpeg(fixtures::pattern(23 + seed, 11, 3), 23 + seed, 11, 3);
}

TEST_F(Printing, DocumentsAsSpooled)
{
    auto jpeg = small_jpeg();
    int one = print(7, {jpeg});
    ASSERT_GT(one, 0);
    EXPECT_EQ(spooled(one), document({page_text(jpeg, LETTER)}));
    EXPECT_EQ(jobs_of(queue).back().title, "rizarur");
    // Exactly one completion.
    EXPECT_FALSE(conn->read(300));

    auto rgb = fixtures::pattern(9, 5, 3);
    auto le = fixtures::encode_tiff(rgb, 9, 5, 3, false);
    auto be = fixtures::encode_tiff(rgb, 9, 5, 3, true);
    int three = print(8, {jpeg, le, be});
    ASSERT_GT(three, one);
    EXPECT_EQ(spooled(three), document({page_text(jpeg, LETTER), page_text(le, LETTER),
                                       page_text(be, LETTER)}));
    EXPECT_EQ(page_text(le), page_text(be));
}

TEST_F(Printing, PageTotalsAndRepeatedKeys)
{
    auto a = small_jpeg(0), b = small_jpeg(1);
    // End-doc before the last page.
    ASSERT_TRUE(conn->start_doc(1, ids[queue], {}));
    ASSERT_TRUE(conn->page(1, a));
    ASSERT_TRUE(conn->end_doc(1, 2));
    EXPECT_FALSE(conn->wait_completed(1, 500));
    // A second start-doc with the open key is refused; the job is untouched.
    ASSERT_TRUE(conn->start_doc(1, ids["generic"], {}));
    ASSERT_TRUE(conn->page(1, b));
    ASSERT_EQ(conn->wait_completed(1, 20000), STATUS_OK);
    EXPECT_TRUE(svc->wait_log("doc_start: the same id", 2000));
    int first = jobs_of(queue).back().id;
    EXPECT_EQ(spooled(first), document({page_text(a, LETTER), page_text(b, LETTER)}));

    // Total 0: header and trailer only.
    ASSERT_TRUE(conn->start_doc(2, ids[queue], {}));
    ASSERT_TRUE(conn->end_doc(2, 0));
    ASSERT_EQ(conn->wait_completed(2, 20000), STATUS_OK);
    int empty = jobs_of(queue).back().id;
    EXPECT_GT(empty, first);
    EXPECT_EQ(spooled(empty), document({}));
}

TEST_F(Printing, OptionsAsCupsRecordsThem)
{
    zclient::job_settings s;
    s.fields = JS_COPIES | JS_SCALE | JS_ORIENTATION | JS_X_RESOLUTION | JS_Y_RESOLUTION |
               JS_PAPER_SIZE | JS_COLLATE;
    s.copies = 3;
    s.scale = 80;
    s.color = 2;       // greyscale: the queue offers monochrome instead
    s.duplex = 2;      // refused: no two-sided printing
    s.collate = 1;     // refused: no collation
    s.orientation = 2; // landscape
    s.x_resolution = s.y_resolution = 300;
    s.paper_size = 9; // A4
    s.default_source = 3;
    int id = print(11, {small_jpeg()}, s);
    auto attrs = job_attributes(id);
    EXPECT_EQ(attrs["copies"], "3");
    EXPECT_EQ(attrs["scaling"], "80");
    EXPECT_EQ(attrs["print-color-mode"], "monochrome");
    // The document turns the landscape page onto the A4 sheet itself, so
    // CUPS must not turn it again.
    EXPECT_EQ(attrs["orientation-requested"], "portrait");
    EXPECT_EQ(spooled(id), document({page_text(small_jpeg(), {595, 842, true})}));
    EXPECT_EQ(attrs["printer-resolution"], "300dpi");
    EXPECT_EQ(attrs["media"], "iso_a4_210x297mm");
    EXPECT_EQ(attrs["media-source"], "manual");
    EXPECT_EQ(attrs.count("sides"), 0u);
    EXPECT_EQ(attrs.count("collate"), 0u);

    // A size no media entry has is sent as a custom size, forced.
    zclient::job_settings custom;
    custom.fields = JS_PAPER_SIZE | JS_PAPER_WIDTH | JS_PAPER_LENGTH;
    custom.paper_size = 999;
    custom.paper_width = 1016;
    custom.paper_length = 1524;
    custom.x_resolution = 1200; // without its bit: not sent
    int cid = print(12, {small_jpeg()}, custom);
    auto cattrs = job_attributes(cid);
    EXPECT_EQ(cattrs["media"], "Custom.101x152mm");
    EXPECT_EQ(spooled(cid), document({page_text(small_jpeg(), {286, 431, false})}));
    EXPECT_EQ(cattrs.count("printer-resolution"), 0u);

    // All-zero settings give no option at all.
    int zid = print(13, {small_jpeg()});
    auto zattrs = job_attributes(zid);
    for (const char *name : {"copies", "scaling", "print-color-mode", "sides", "media",
                             "media-source", "printer-resolution", "orientation-requested"})
        EXPECT_EQ(zattrs.count(name), 0u) << name;
}

TEST_F(Printing, EveryJobEndsWithItsOutcome)
{
    auto good = small_jpeg();
    const std::vector<uint8_t> damaged{0xFF, 0xD8, 0x00, 0x01};
    // A TIFF that claims 10^10 pixels.
    auto oversized = fixtures::encode_tiff(std::vector<uint8_t>(12, 0), 100000, 100000, 3, false);
    // A JPEG damaged in its last rows, found only after its first rows went
    // into CUPS.
    auto damaged_late = fixtures::encode_jpeg(fixtures::photo(600, 800), 600, 800, 3, 85);
    for (size_t i = damaged_late.size() * 9 / 10; i + 2 < damaged_late.size(); ++i)
        damaged_late[i] = 0xFF;
    struct row {
        const char *what;
        std::string before, after; // commands around the job, "Q" for the queue
        bool unknown_printer;
        bool cancel_in_cups_after_page_1;
        std::vector<std::vector<uint8_t>> pages;
        int8_t status;
        const char *log;
        const char *outcome; // in the job's one line, with its reason
        bool has_cups_job;
    };
    const row rows[] = {
        {"damaged page", "", "", false, false, {damaged, good}, STATUS_BAD_PAGE,
         "doc_page: unable to convert",
         "1 page, refused, a bad page from the client: page 1: damaged JPEG (", true},
        {"oversized page", "", "", false, false, {good, oversized, good}, STATUS_PAGE_TOO_LARGE,
         "doc_page: unable to convert",
         "2 pages, refused, a page larger than the service prints: page 2: 100000 x 100000 pixels, "
         "more than the 150 million allowed;",
         true},
        {"page damaged in its last rows", "", "", false, false, {good, damaged_late}, STATUS_BAD_PAGE,
         "libjpeg: Corrupt JPEG data",
         "2 pages, refused, a bad page from the client: page 2: damaged JPEG (Corrupt JPEG data", true},
        // CUPS's own words for the refusal.
        {"printer rejecting jobs", "cupsreject Q", "cupsaccept Q", false, false, {good},
         STATUS_JOB_FAILED, "doc_start: unable to create: 1286: ",
         "0 pages, failed: Destination \"Q\" is not accepting jobs.;", false},
        {"printer disabled and rejecting", "cupsdisable Q && cupsreject Q",
         "cupsenable Q && cupsaccept Q", false, false, {good}, STATUS_JOB_FAILED,
         "not accepting jobs", "Q (no CUPS job): job 45 of root (uid 0) on 'Q', 0 pages, failed: "
         "Destination \"Q\" is not accepting jobs.", false},
        {"unknown printer", "", "", true, false, {good}, STATUS_NO_PRINTER,
         "doc_start: unable to find printer",
         "printer 65535 (no CUPS job): job 46 of root (uid 0), failed: no such printer", false},
        {"cancelled in CUPS mid-job", "", "", false, true, {good, good, good},
         STATUS_JOB_CANCELED, "was cancelled or aborted in CUPS: page 2 not converted",
         "2 pages, cancelled or aborted in CUPS: ", true},
    };
    uint32_t key = 40;
    auto with_queue = [&](std::string command) {
        for (size_t at; (at = command.find('Q')) != std::string::npos;)
            command.replace(at, 1, queue);
        return command;
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ++key;
        if (!r.before.empty()) {
            ASSERT_EQ(run(with_queue(r.before)), 0);
        }
        const int before = jobs_of(queue).empty() ? 0 : jobs_of(queue).back().id;
        ASSERT_TRUE(conn->start_doc(key, r.unknown_printer ? 0xFFFF : ids[queue], {}));
        for (size_t i = 0; i < r.pages.size(); ++i) {
            ASSERT_TRUE(conn->page(key, r.pages[i]));
            if (i == 0 && r.cancel_in_cups_after_page_1) {
                ASSERT_TRUE(harness::eventually(
                    [&] { return !jobs_of(queue).empty() && jobs_of(queue).back().id > before; },
                    5000));
                const int id = jobs_of(queue).back().id;
                // Page 1 is in before CUPS cancels the job.
                ASSERT_TRUE(svc->wait_log("job_id " + std::to_string(id) + ", page 1/", 5000));
                ASSERT_EQ(run("cancel " + std::to_string(id)), 0);
            }
        }
        ASSERT_TRUE(conn->end_doc(key, static_cast<uint32_t>(r.pages.size())));
        uint32_t cups_id = 1234;
        EXPECT_EQ(conn->wait_completed(key, 20000, &cups_id), r.status) << svc->err();
        // Exactly one message, naming the job CUPS made.
        EXPECT_FALSE(conn->read(300));
        const int made = jobs_of(queue).empty() ? 0 : jobs_of(queue).back().id;
        EXPECT_EQ(cups_id, r.has_cups_job ? static_cast<uint32_t>(made) : 0u);
        EXPECT_EQ(made > before, r.has_cups_job);
        EXPECT_TRUE(svc->wait_log(r.log, 2000)) << svc->err();
        const std::string line = log_line(svc->err(), "job " + std::to_string(key) + " of ");
        EXPECT_NE(line.find(with_queue(r.outcome)), std::string::npos) << line;
        EXPECT_NE(line.find(" of root (uid 0)"), std::string::npos) << line;
        // At the service's default level, led by the job's name in CUPS.
        if (r.has_cups_job) {
            EXPECT_NE(line.find(": " + queue + "-" + std::to_string(made) + ": job " + std::to_string(key) + " of "),
                      std::string::npos)
                << line;
        }
        EXPECT_EQ(line.rfind(r.status == STATUS_JOB_CANCELED ? "W: " : "E: ", 0), 0u) << line;
        if (!r.after.empty()) {
            ASSERT_EQ(run(with_queue(r.after)), 0);
        }
        // A job CUPS made is not left to print.
        auto jobs = jobs_of(queue);
        if (!jobs.empty() && jobs.back().id > before) {
            EXPECT_TRUE(wait_state(queue, jobs.back().id, IPP_JSTATE_CANCELED, 10000));
        }
    }
    // The pages after the cancel in CUPS were not converted; what the client
    // still sent for its ended jobs is no error.
    const std::string log = svc->err();
    EXPECT_EQ(log.find(", page 2/3"), std::string::npos);
    EXPECT_EQ(log.find(", page 3/3"), std::string::npos);
    EXPECT_EQ(log.find("unable to find job"), std::string::npos) << log;

    // And a job that succeeds still ends with status 0, its line naming
    // the options that went to CUPS and those the printer does not take.
    zclient::job_settings s;
    s.fields = JS_COPIES | JS_PAPER_SIZE;
    s.copies = 2;
    s.paper_size = 9; // A4
    s.duplex = 2;     // the generic queue prints one side only
    const int id = print(key + 1, {good}, s);
    EXPECT_GT(id, 0);
    const std::string line = log_line(svc->err(), "job " + std::to_string(key + 1) + " of ");
    EXPECT_NE(line.find(queue + "-" + std::to_string(id) + ": job " + std::to_string(key + 1) +
                        " of root (uid 0) on '" + queue + "', 1 page, printed"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("options copies=2 media=iso_a4_210x297mm"), std::string::npos) << line;
    EXPECT_NE(line.find("unsupported sides=two-sided-long-edge"), std::string::npos) << line;
}

TEST_F(Printing, QueueRemovedInTheMiddleOfAJob)
{
    ASSERT_TRUE(conn->start_doc(51, ids[queue], {}));
    ASSERT_TRUE(conn->page(51, small_jpeg()));
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    ASSERT_EQ(run("lpadmin -x " + queue), 0);
    // The job is told first, then the printer's removal.
    EXPECT_EQ(conn->wait_completed(51, 10000), STATUS_JOB_CANCELED) << svc->err();
    auto gone = conn->read(5000);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->header.cmd, CMD_PRINTER_UNPLUGGED);
    ASSERT_TRUE(conn->page(51, small_jpeg()));
    // A page for a job that has ended is no error.
    EXPECT_TRUE(svc->wait_log("doc_page: job 51 has ended", 5000));
    EXPECT_FALSE(conn->read(300));
}

// A cancel sent behind a large page stops the page while it is converted,
// not once it is done.
TEST_F(Printing, CancelStopsAPageBeingConverted)
{
    const int w = 2480, h = 3508;
    auto page = fixtures::encode_jpeg(fixtures::photo(w, h), w, h, 3, 85);
    ASSERT_TRUE(conn->start_doc(61, ids[queue], {}));
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    const int job = jobs_of(queue).back().id;
    auto bytes = zclient::encode_message(CMD_PAGE, 0, zclient::encode_page(61, page));
    auto cancel = zclient::encode_message(CMD_JOB_CTL, 0, zclient::encode_pair(61, JOB_CTL_CANCEL));
    bytes.insert(bytes.end(), cancel.begin(), cancel.end());
    ASSERT_TRUE(conn->send_bytes(bytes));
    EXPECT_TRUE(svc->wait_log("job 61: page 1 stopped, the job cancelled by the client", 10000))
        << svc->err();
    EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_CANCELED, 10000));
    // The cancel itself is then no error, and the client is told nothing.
    EXPECT_TRUE(svc->wait_log("jod_cancel: job 61 has ended", 5000));
    EXPECT_FALSE(conn->read(300));
    // The connection serves the next job.
    EXPECT_GT(print(62, {small_jpeg()}), job);
}

TEST_F(Printing, CancelHoldAndRelease)
{
    // Cancelled by the client: no message.
    ASSERT_TRUE(conn->start_doc(22, ids[queue], {}));
    ASSERT_TRUE(conn->page(22, small_jpeg()));
    ASSERT_TRUE(conn->job_ctl(22, JOB_CTL_CANCEL));
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    int cancelled = jobs_of(queue).back().id;
    EXPECT_TRUE(wait_state(queue, cancelled, IPP_JSTATE_CANCELED, 10000));
    ASSERT_TRUE(conn->job_ctl(22, JOB_CTL_CANCEL));
    EXPECT_TRUE(svc->wait_log("jod_cancel: job 22 has ended", 5000));
    EXPECT_TRUE(svc->wait_log(queue + "-" + std::to_string(cancelled) + ": job 22 of root (uid 0) on '" +
                                  queue + "', 1 page, cancelled by the client",
                              5000));
    // A key the connection never used is.
    ASSERT_TRUE(conn->job_ctl(23, JOB_CTL_CANCEL));
    EXPECT_TRUE(svc->wait_log("jod_cancel: unable to find job", 5000));
    EXPECT_FALSE(conn->read(300));

    // Held, and released while its pages still arrive: the job is held in
    // CUPS, later pages still reach it, and once complete it prints them all.
    auto a = small_jpeg(0), b = small_jpeg(2);
    ASSERT_TRUE(conn->start_doc(23, ids[queue], {}));
    ASSERT_TRUE(conn->page(23, a));
    ASSERT_TRUE(conn->job_ctl(23, JOB_CTL_HOLD));
    ASSERT_TRUE(harness::eventually([&] { return jobs_of(queue).back().id > cancelled; }, 5000));
    int held = jobs_of(queue).back().id;
    EXPECT_TRUE(wait_state(queue, held, IPP_JSTATE_HELD, 10000)) << svc->err();
    ASSERT_TRUE(conn->job_ctl(23, JOB_CTL_RELEASE));
    ASSERT_TRUE(conn->page(23, b));
    ASSERT_TRUE(conn->end_doc(23, 2));
    ASSERT_EQ(conn->wait_completed(23, 20000), STATUS_OK) << svc->err();
    EXPECT_EQ(spooled(held), document({page_text(a, LETTER), page_text(b, LETTER)}));
    EXPECT_TRUE(wait_state(queue, held, IPP_JSTATE_COMPLETED, 20000)) << svc->err();
    EXPECT_EQ(svc->err().find("unable to do request"), std::string::npos) << svc->err();

    // Held to the end: in CUPS, held, and reported as accepted.
    ASSERT_TRUE(conn->start_doc(24, ids[queue], {}));
    ASSERT_TRUE(conn->job_ctl(24, JOB_CTL_HOLD));
    ASSERT_TRUE(conn->page(24, a));
    ASSERT_TRUE(conn->end_doc(24, 1));
    ASSERT_EQ(conn->wait_completed(24, 20000), STATUS_OK) << svc->err();
    int kept = jobs_of(queue).back().id;
    EXPECT_GT(kept, held);
    EXPECT_TRUE(wait_state(queue, kept, IPP_JSTATE_HELD, 5000));
    EXPECT_EQ(spooled(kept), document({page_text(a, LETTER)}));
    // Released by the client then: released in CUPS, and printed.
    ASSERT_TRUE(conn->job_ctl(24, JOB_CTL_RELEASE));
    EXPECT_TRUE(wait_state(queue, kept, IPP_JSTATE_COMPLETED, 20000)) << svc->err();
    EXPECT_FALSE(conn->read(300));
}

// How many lines of `log` hold `needle`.
size_t lines_with(const std::string &log, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

// A job the session holds is held in CUPS with its whole document: a
// release there prints every page, a cancel there ends it, and each job
// has one line, however its hold ends.
TEST_F(Printing, HeldJobsAnswerToCups)
{
    auto a = small_jpeg(0), b = small_jpeg(4);
    auto held_job = [&](uint32_t key) {
        EXPECT_TRUE(conn->start_doc(key, ids[queue], {}));
        EXPECT_TRUE(conn->job_ctl(key, JOB_CTL_HOLD));
        EXPECT_TRUE(conn->page(key, a));
        EXPECT_TRUE(conn->page(key, b));
        EXPECT_TRUE(conn->end_doc(key, 2));
        uint32_t id = 0;
        EXPECT_EQ(conn->wait_completed(key, 20000, &id), STATUS_OK) << svc->err();
        EXPECT_TRUE(wait_state(queue, static_cast<int>(id), IPP_JSTATE_HELD, 5000));
        return static_cast<int>(id);
    };
    auto name = [&](int id) { return queue + "-" + std::to_string(id) + ": job "; };

    // Released in CUPS: both pages print.
    const int released = held_job(71);
    ASSERT_GT(released, 0);
    ASSERT_EQ(run("lp -i " + std::to_string(released) + " -H resume"), 0);
    EXPECT_TRUE(wait_state(queue, released, IPP_JSTATE_COMPLETED, 20000)) << svc->err();
    EXPECT_EQ(spooled(released), document({page_text(a, LETTER), page_text(b, LETTER)}));
    // The client's own release comes late: no error, and the line tells.
    ASSERT_TRUE(conn->job_ctl(71, JOB_CTL_RELEASE));
    EXPECT_TRUE(svc->wait_log(name(released) + "71 of root (uid 0) on '" + queue +
                                  "', 2 pages, printed (released in CUPS)",
                              5000))
        << svc->err();

    // Cancelled in CUPS while held.
    const int cancelled = held_job(72);
    ASSERT_EQ(run("cancel " + std::to_string(cancelled)), 0);
    EXPECT_TRUE(wait_state(queue, cancelled, IPP_JSTATE_CANCELED, 5000));
    ASSERT_TRUE(conn->job_ctl(72, JOB_CTL_RELEASE));
    EXPECT_TRUE(svc->wait_log(name(cancelled) + "72 of root (uid 0) on '" + queue +
                                  "', 2 pages, cancelled or aborted in CUPS while held",
                              5000))
        << svc->err();

    // Held to the connection's end, which cancels it.
    const int left = held_job(73);
    conn.reset();
    EXPECT_TRUE(wait_state(queue, left, IPP_JSTATE_CANCELED, 10000));
    EXPECT_TRUE(svc->wait_log(name(left) + "73 of root (uid 0) on '" + queue +
                                  "', 2 pages, cancelled: the connection ended while it was held",
                              5000))
        << svc->err();

    const std::string log = svc->err();
    for (int id : {released, cancelled, left})
        EXPECT_EQ(lines_with(log, name(id)), 1u) << log;
    EXPECT_EQ(log.find("unable to do request"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not held"), std::string::npos) << log;
}

TEST_F(Printing, InterleavedJobsAndDisconnect)
{
    auto a = small_jpeg(0), b = small_jpeg(3), c = small_jpeg(5);
    ASSERT_TRUE(conn->start_doc(31, ids[queue], {}));
    ASSERT_TRUE(conn->start_doc(32, ids[queue], {}));
    ASSERT_TRUE(conn->page(31, a));
    ASSERT_TRUE(conn->page(32, b));
    ASSERT_TRUE(conn->page(31, c));
    ASSERT_TRUE(conn->end_doc(32, 1));
    ASSERT_TRUE(conn->end_doc(31, 2));
    ASSERT_EQ(conn->wait_completed(32, 20000), STATUS_OK);
    ASSERT_EQ(conn->wait_completed(31, 20000), STATUS_OK);
    auto jobs = jobs_of(queue);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(spooled(jobs[0].id), document({page_text(a, LETTER), page_text(c, LETTER)}));
    EXPECT_EQ(spooled(jobs[1].id), document({page_text(b, LETTER)}));

    // The client goes away in the middle of a job: it ends cancelled.
    ASSERT_TRUE(conn->start_doc(33, ids[queue], {}));
    ASSERT_TRUE(conn->page(33, a));
    ASSERT_TRUE(harness::eventually([&] { return jobs_of(queue).size() == 3; }, 5000));
    int open = jobs_of(queue).back().id;
    conn.reset();
    EXPECT_TRUE(wait_state(queue, open, IPP_JSTATE_CANCELED, 10000));
}

TEST_F(Printing, SurfaceQueries)
{
    int8_t status = 0;
    struct row {
        const char *what;
        std::string printer;
        zclient::surface_query q;
        uint32_t width, height, width_mm, height_mm, dpi;
    };
    zclient::surface_query portrait;
    portrait.fields = JS_X_RESOLUTION | JS_Y_RESOLUTION;
    portrait.x_resolution = portrait.y_resolution = 300;
    zclient::surface_query landscape = portrait;
    landscape.fields |= JS_ORIENTATION;
    landscape.orientation = 2;
    zclient::surface_query defaults; // no resolution: the 300 dpi fall-back
    // A raw queue has no media: A4 without margins.
    const row rows[] = {
        {"raw portrait", "rawq", portrait, 2480, 3508, 210, 297, 300},
        {"raw landscape", "rawq", landscape, 3508, 2480, 297, 210, 300},
        {"raw defaults", "rawq", defaults, 2480, 3508, 210, 297, 300},
    };
    for (const auto &r : rows) {
        auto q = r.q;
        q.printer_id = ids[r.printer];
        auto info = conn->query_surface(q, status);
        ASSERT_TRUE(info) << r.what;
        EXPECT_EQ(info->phys_width, r.width) << r.what;
        EXPECT_EQ(info->phys_height, r.height) << r.what;
        EXPECT_EQ(info->printable_width, r.width) << r.what;
        EXPECT_EQ(info->printable_height, r.height) << r.what;
        EXPECT_EQ(info->phys_width_mm, r.width_mm) << r.what;
        EXPECT_EQ(info->phys_height_mm, r.height_mm) << r.what;
        EXPECT_EQ(info->x_dpi, r.dpi) << r.what;
        EXPECT_EQ(info->offset_x, 0u) << r.what;
        EXPECT_EQ(info->scale_x, 100u) << r.what;
        EXPECT_EQ(info->bits_per_pixel, 1u) << r.what;
    }

    // On a queue whose default paper is Letter, A4 asked by number or by
    // form name is answered with the queue's own A4 and its margins.
    cups_dest_t *dests = nullptr;
    int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    cups_dest_t *dest = cupsGetDest(queue.c_str(), nullptr, n, dests);
    ASSERT_NE(dest, nullptr);
    cups_dinfo_t *dinfo = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
    cups_size_t a4{};
    ASSERT_TRUE(cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, dest, dinfo, "iso_a4_210x297mm",
                                       CUPS_MEDIA_FLAGS_DEFAULT, &a4));
    cupsFreeDestInfo(dinfo);
    cupsFreeDests(n, dests);
    auto px = [](int hundredths) { return static_cast<uint32_t>(std::lround(300 * hundredths / 2540.0)); };
    zclient::surface_query by_number = portrait, by_name = portrait;
    by_number.printer_id = by_name.printer_id = ids[queue];
    by_number.fields |= JS_PAPER_SIZE;
    by_number.paper_size = 9;
    by_name.fields |= JS_FORM_NAME;
    by_name.form_name = "A4";
    for (const auto &q : {by_number, by_name}) {
        auto info = conn->query_surface(q, status);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->phys_width, px(a4.width));
        EXPECT_EQ(info->phys_height, px(a4.length));
        EXPECT_EQ(info->offset_x, px(a4.left));
        EXPECT_EQ(info->offset_y, px(a4.top));
        EXPECT_EQ(info->printable_width, px(a4.width) - px(a4.left) - px(a4.right));
        EXPECT_EQ(info->phys_width_mm, 210u);
        EXPECT_EQ(info->bits_per_pixel, 24u);
    }

    // Unknown printer: status 6, no payload, the request's id.
    zclient::surface_query unknown = portrait;
    unknown.printer_id = 0xFFFF;
    ASSERT_TRUE(conn->send(CMD_QUERY_SURFACE, 0, zclient::encode_surface_query(unknown), 77));
    auto m = conn->read(5000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.cmd, CMD_QUERY_SURFACE);
    EXPECT_EQ(m->header.status, STATUS_NO_PRINTER);
    EXPECT_EQ(m->header.length, 0u);
    EXPECT_EQ(m->header.req_id, 77u);

    // A short query closes the connection.
    auto short_query = zclient::encode_surface_query(portrait);
    short_query.resize(121);
    ASSERT_TRUE(conn->send(CMD_QUERY_SURFACE, 0, short_query, 78));
    EXPECT_TRUE(conn->wait_closed(5000));
}

TEST_F(Printing, MalformedDocumentCommands)
{
    struct row {
        const char *what;
        uint32_t cmd;
        std::vector<uint8_t> payload;
    };
    auto start = zclient::encode_start_doc(5, ids[queue], {});
    auto start_short = start;
    start_short.resize(65);
    auto start_bad_fields = start;
    put_u32(start_bad_fields.data() + 62, 3);
    start_bad_fields.resize(69, 0);
    auto page_no_image = zclient::encode_page(5, small_jpeg());
    put_u16(page_no_image.data() + 12, 5);
    const row rows[] = {
        {"start-doc of 65 bytes", CMD_START_DOC, start_short},
        {"start-doc with a bad field list", CMD_START_DOC, start_bad_fields},
        {"page without an image field", CMD_PAGE, page_no_image},
        {"end-doc of 7 bytes", CMD_END_DOC, std::vector<uint8_t>(7)},
        {"job control code 4", CMD_JOB_CTL, zclient::encode_pair(5, 4)},
    };
    for (const auto &r : rows) {
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->handshake(), 0);
        ASSERT_TRUE(c->send(r.cmd, 0, r.payload));
        EXPECT_TRUE(c->wait_closed(5000)) << r.what;
    }
    EXPECT_TRUE(svc->wait_log("recv_job_ctl: unknown command: 4", 2000));
    EXPECT_TRUE(svc->wait_log("recv_page: protocol error", 2000));

    // A start-doc of exactly 66 bytes, a page with an unknown field before
    // the image, and job control 0 keep the connection and print.
    auto jpeg = small_jpeg();
    auto page = zclient::encode_page(9, jpeg);
    std::vector<uint8_t> with_extra(page.begin(), page.begin() + 12);
    put_u32(with_extra.data() + 8, static_cast<uint32_t>(6 + 2 + page.size() - 12));
    with_extra.insert(with_extra.end(), {5, 0, 2, 0, 0, 0, 0xAA, 0xBB});
    with_extra.insert(with_extra.end(), page.begin() + 12, page.end());
    ASSERT_EQ(start.size(), 66u);
    ASSERT_TRUE(conn->send(CMD_START_DOC, 0, zclient::encode_start_doc(9, ids[queue], {})));
    ASSERT_TRUE(conn->send(CMD_PAGE, 0, with_extra));
    ASSERT_TRUE(conn->job_ctl(9, JOB_CTL_COMPLETED));
    ASSERT_TRUE(conn->end_doc(9, 1));
    ASSERT_EQ(conn->wait_completed(9, 20000), STATUS_OK);
    EXPECT_EQ(spooled(jobs_of(queue).back().id), document({page_text(jpeg, LETTER)}));
}

} // namespace
