// A scheduler that stops, freezes or restarts at every phase of a job, with
// pages of every size: each job ends exactly once with the status that says
// what happened, the session is told in time, nothing is left pending or
// held in CUPS once the scheduler is back, and the next job prints.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

using harness::service;
using zclient::connection;
using namespace printing;
using namespace std::chrono_literals;

namespace {

const std::string SANDBOX = "sh " SOURCE_DIR "/tools/cups-sandbox.sh";
// The service's --cups-timeout in these tests, in seconds.
constexpr int TIMEOUT = 2;

enum class fault {
    stopped_long,    // SIGSTOP for longer than the time-out
    stopped_briefly, // SIGSTOP for half the time-out
    killed,          // SIGKILL, then started again
    terminated,      // SIGTERM (a restart of its service), then started again
};
enum class phase {
    before_create, // before the start-doc
    after_create,  // once the job is in CUPS, before any page
    mid_page,      // while the page's text goes to CUPS
    between_pages, // page 1 written, page 2 to come
    document_end,  // every page written, the end-doc to come
    held,          // the whole document held in CUPS, the release to come
};
enum class page_kind { small_jpeg, large_jpeg, large_tiff };

struct row {
    fault f;
    phase p;
    page_kind k;
};

const char *name_of(fault f)
{
    switch (f) {
    case fault::stopped_long: return "StoppedLong";
    case fault::stopped_briefly: return "StoppedBriefly";
    case fault::killed: return "Killed";
    case fault::terminated: return "Terminated";
    }
    return "";
}
const char *name_of(phase p)
{
    switch (p) {
    case phase::before_create: return "BeforeCreate";
    case phase::after_create: return "AfterCreate";
    case phase::mid_page: return "MidPage";
    case phase::between_pages: return "BetweenPages";
    case phase::document_end: return "DocumentEnd";
    case phase::held: return "Held";
    }
    return "";
}
const char *name_of(page_kind k)
{
    switch (k) {
    case page_kind::small_jpeg: return "SmallJpeg";
    case page_kind::large_jpeg: return "LargeJpeg";
    case page_kind::large_tiff: return "LargeTiff";
    }
    return "";
}

// The pages, made once for every row. The large JPEG has the most pixels a
// page may have in all but name (A4 at 1200 dpi, 139 megapixels); the TIFF
// is an uncompressed A4 page at 400 dpi (46 MB of RGB).
const std::vector<uint8_t> &page_of(page_kind k)
{
    static std::vector<uint8_t> small, jpeg, tiff;
    switch (k) {
    case page_kind::small_jpeg:
        if (small.empty())
            small = fixtures::encode_jpeg(fixtures::pattern(40, 30, 3), 40, 30, 3);
        return small;
    case page_kind::large_jpeg:
        if (jpeg.empty()) {
            const int w = 9921, h = 14031;
            std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
            for (int y = 0; y < h; ++y) {
                uint8_t *row = rgb.data() + static_cast<size_t>(y) * w * 3;
                // Smooth, so that its JPEG is a few megabytes.
                for (int x = 0; x < w; ++x) {
                    row[3 * x] = static_cast<uint8_t>(x / 40 + y / 55);
                    row[3 * x + 1] = static_cast<uint8_t>(y / 60);
                    row[3 * x + 2] = static_cast<uint8_t>(x / 39);
                }
            }
            jpeg = fixtures::encode_jpeg(rgb, w, h, 3);
        }
        return jpeg;
    case page_kind::large_tiff:
        if (tiff.empty()) {
            const int w = 3307, h = 4677;
            tiff = fixtures::encode_tiff(fixtures::pattern(w, h, 3), w, h, 3, false);
        }
        return tiff;
    }
    return small;
}

pid_t cupsd_pid()
{
    return std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
}

bool scheduler_answers()
{
    return run("lpstat -r | grep -q 'is running'") == 0;
}

class FaultTable : public ::testing::TestWithParam<row> {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }
    void SetUp() override
    {
        queue = "tableq" + std::to_string(getpid());
        ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
        svc.emplace(service::start(
            {"-D", "-v", "debug", "-f", "compact", "--cups-timeout=" + std::to_string(TIMEOUT)}));
    }
    void TearDown() override
    {
        if (brief.joinable())
            brief.join();
        kill(cupsd_pid(), SIGCONT);
        if (!scheduler_answers())
            run(SANDBOX + " restart " CUPS_SANDBOX_DIR);
        // No process of the service hangs: it ends on SIGTERM.
        svc->signal(SIGTERM);
        EXPECT_TRUE(svc->wait_exit(10000)) << "the service did not end on SIGTERM";
        // Documents kept by the scheduler are purged: the rows print
        // gigabytes in all.
        run("cancel -a -x " + queue);
        run("lpadmin -x " + queue);
    }

    // Brings the fault on; for a brief stop the scheduler goes on by itself
    // while the session goes on.
    void begin(fault f)
    {
        const pid_t pid = cupsd_pid();
        fault_at = std::chrono::steady_clock::now();
        switch (f) {
        case fault::stopped_long:
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            break;
        case fault::stopped_briefly:
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            brief = std::thread([pid] {
                std::this_thread::sleep_for(std::chrono::milliseconds(TIMEOUT * 500));
                kill(pid, SIGCONT);
            });
            break;
        case fault::killed:
        case fault::terminated:
            ASSERT_EQ(kill(pid, f == fault::killed ? SIGKILL : SIGTERM), 0);
            ASSERT_TRUE(harness::eventually([&] { return kill(pid, 0) != 0 || zombie(pid); }, 10000));
            ASSERT_EQ(run(SANDBOX + " restart " CUPS_SANDBOX_DIR), 0);
            back_at = std::chrono::steady_clock::now();
            break;
        }
    }
    // Ends the fault: the scheduler answers again.
    void end(fault f)
    {
        if (f == fault::stopped_long) {
            kill(cupsd_pid(), SIGCONT);
            back_at = std::chrono::steady_clock::now();
        } else if (f == fault::stopped_briefly) {
            brief.join();
            back_at = std::chrono::steady_clock::now();
        }
    }
    static bool zombie(pid_t pid)
    {
        const std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
        return status.find(") Z ") != std::string::npos;
    }
    // The job of this row in CUPS: the newest of the queue after `before`.
    int newest_job(int before)
    {
        const auto jobs = jobs_of(queue);
        return !jobs.empty() && jobs.back().id > before ? jobs.back().id : 0;
    }

    std::string queue;
    std::optional<service> svc;
    std::thread brief;
    std::chrono::steady_clock::time_point fault_at, back_at;
};

TEST_P(FaultTable, EveryJobEndsOnceAndIsTold)
{
    const row r = GetParam();
    const auto &page = page_of(r.k);
    const auto &small = page_of(page_kind::small_jpeg);
    auto [c, id] = ready_on(queue);
    ASSERT_GT(id, 0u);
    const auto jobs = jobs_of(queue);
    const int before = jobs.empty() ? 0 : jobs.back().id;
    const bool two_pages = r.p == phase::between_pages;

    if (r.p == phase::before_create)
        begin(r.f);
    ASSERT_TRUE(c.start_doc(1, id, {}));
    if (r.p == phase::held) {
        ASSERT_TRUE(c.job_ctl(1, JOB_CTL_HOLD));
    }
    // A job the scheduler never answered for ends at once: the session is
    // told before it sends its page.
    std::optional<int8_t> told;
    std::chrono::steady_clock::time_point told_at;
    uint32_t cups_id = 0;
    if (r.p == phase::before_create && r.f == fault::stopped_long) {
        told = c.wait_completed(1, 20000, &cups_id);
        told_at = std::chrono::steady_clock::now();
    }
    if (r.p != phase::before_create) {
        ASSERT_TRUE(harness::eventually([&] { return newest_job(before) > 0; }, 10000)) << svc->err();
    }
    if (r.p == phase::after_create)
        begin(r.f);
    ASSERT_TRUE(c.page(1, page));
    if (r.p == phase::mid_page) {
        ASSERT_TRUE(svc->wait_log("job_id " + std::to_string(newest_job(before)) + ", page 1/", 60000))
            << svc->err();
    } else if (r.p != phase::before_create && r.p != phase::after_create) {
        ASSERT_TRUE(c.printer_list(7, 60000)) << "page 1 not written in time";
    }
    if (r.p == phase::mid_page || r.p == phase::between_pages || r.p == phase::document_end)
        begin(r.f);
    if (two_pages) {
        ASSERT_TRUE(c.page(1, small));
    }
    ASSERT_TRUE(c.end_doc(1, two_pages ? 2 : 1));

    // What the session is told, and when. A failure comes within twice the
    // time-out of the fault (a frozen scheduler) or of its return (a
    // restarted one); a page that prints takes what its conversion takes.
    if (!told) {
        told = c.wait_completed(1, 100000, &cups_id);
        told_at = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(told) << svc->err();
    if (r.p == phase::held) {
        // Held in CUPS with its whole document; then the fault, and the
        // release the session sends meanwhile.
        ASSERT_EQ(*told, STATUS_OK) << svc->err();
        ASSERT_TRUE(wait_state(queue, static_cast<int>(cups_id), IPP_JSTATE_HELD, 10000));
        begin(r.f);
        ASSERT_TRUE(c.job_ctl(1, JOB_CTL_RELEASE));
        if (r.f == fault::stopped_long)
            std::this_thread::sleep_for(std::chrono::seconds(2 * TIMEOUT + 1));
    }
    end(r.f);

    // A brief stop is no failure; a frozen scheduler, or one restarted
    // under a job, fails the job (status 8); one restarted before the job
    // begins is met afresh.
    const bool fails = r.p != phase::held && r.p != phase::before_create
                           ? r.f != fault::stopped_briefly
                           : r.p == phase::before_create && r.f == fault::stopped_long;
    if (r.p != phase::held) {
        EXPECT_EQ(*told, fails ? STATUS_JOB_FAILED : STATUS_OK) << svc->err();
        if (fails) {
            const auto from = r.f == fault::stopped_long ? fault_at : back_at;
            EXPECT_LT(told_at - from, std::chrono::seconds(2 * TIMEOUT + 1)) << svc->err();
        }
    }
    // When the session was told, from the fault's beginning (for a held
    // job, told before the fault: 0).
    const auto told_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(told_at - fault_at, std::chrono::steady_clock::duration::zero()));
    // Once: no second word of the job, and one line for it in the log.
    EXPECT_FALSE(c.wait_completed(1, 300));
    const int job = cups_id > 0 ? static_cast<int>(cups_id) : newest_job(before);

    ipp_jstate_t job_state = IPP_JSTATE_PENDING;
    // Nothing left pending or held in CUPS a minute after the scheduler is
    // back; a job told printed has printed (its document complete), one
    // told failed has not.
    ASSERT_TRUE(harness::eventually(scheduler_answers, 10000));
    // The state a job ends in, or where it stands after a minute.
    auto final_state = [&](int job_id) {
        ipp_jstate_t state = IPP_JSTATE_PENDING;
        harness::eventually(
            [&] {
                for (const auto &j : jobs_of(queue))
                    if (j.id == job_id)
                        state = j.state;
                return state >= IPP_JSTATE_CANCELED;
            },
            60000);
        return state;
    };
    for (const auto &j : jobs_of(queue)) {
        if (j.id <= before)
            continue;
        const ipp_jstate_t state = final_state(j.id);
        if (j.id == job)
            job_state = state;
        EXPECT_GE(state, IPP_JSTATE_CANCELED) << "job " << j.id << " left in state " << state << "\n"
                                              << svc->err();
        // The release reaches CUPS once it is back: a held job prints.
        if (j.id == job) {
            EXPECT_EQ(state == IPP_JSTATE_COMPLETED, !fails) << "job " << j.id << " ended in state " << state
                                                             << "\n" << svc->err();
        }
    }
    EXPECT_TRUE(svc->wait_log(": job 1 of root (uid 0) on '" + queue + "'", 5000)) << svc->err();
    const std::string log = svc->err();
    const std::string line = ": job 1 of root (uid 0) on '" + queue + "'";
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;

    // The session serves on, and its next job prints whole.
    ASSERT_TRUE(c.printer_list(8)) << svc->err();
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.page(2, small));
    ASSERT_TRUE(c.end_doc(2, 1));
    uint32_t next = 0;
    ASSERT_EQ(c.wait_completed(2, 20000, &next), STATUS_OK) << svc->err();
    const std::string doc = spooled(static_cast<int>(next));
    EXPECT_EQ(doc.rfind(HEADER, 0), 0u);
    EXPECT_NE(doc.find("%%Page: 1 1\n"), std::string::npos);
    EXPECT_TRUE(doc.ends_with("%%Trailer\n%%Pages: 1\n%%EOF\n"));
    std::printf("fault table: %s %s, page of %zu bytes: told %d, %lld ms after the fault began; CUPS job %s\n",
                name_of(r.f), name_of(r.p), page.size(), static_cast<int>(*told),
                static_cast<long long>(told_after.count()),
                job == 0 ? "none" : job_state == IPP_JSTATE_COMPLETED ? "completed" : job_state == IPP_JSTATE_CANCELED ? "cancelled" : job_state == IPP_JSTATE_ABORTED ? "aborted" : "unended");
}

std::vector<row> every_row()
{
    std::vector<row> rows;
    for (fault f : {fault::stopped_long, fault::stopped_briefly, fault::killed, fault::terminated})
        for (phase p : {phase::before_create, phase::after_create, phase::mid_page, phase::between_pages,
                        phase::document_end, phase::held})
            for (page_kind k : {page_kind::small_jpeg, page_kind::large_jpeg, page_kind::large_tiff})
                rows.push_back({f, p, k});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(every_row()),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(name_of(info.param.f)) + name_of(info.param.p) +
                                    name_of(info.param.k);
                         });

} // namespace
