// Faults of CUPS and of clients: no job is lost silently, the daemon never
// goes down with them, nothing stays stuck in CUPS.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"
#include "windows.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sys/resource.h>
#include <cstring>
#include <chrono>
#include <map>
#include <thread>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {

const std::string SANDBOX = "sh " SOURCE_DIR "/tools/cups-sandbox.sh";

std::vector<uint8_t> page_image(int seed)
{
    return fixtures::encode_jpeg(fixtures::pattern(19 + seed, 9, 3), 19 + seed, 9, 3);
}

class Faults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }
    void SetUp() override
    {
        queue = "faultq" + std::to_string(getpid());
        ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
        svc.emplace(service::start({"-D", "-v", "debug", "-f", "hex"}));
    }
    void TearDown() override
    {
        // Whatever a test did to the scheduler, it runs again afterwards.
        if (run("lpstat -r | grep -q 'is running'") != 0)
            run(SANDBOX + " restart " CUPS_SANDBOX_DIR);
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
        run("lpadmin -x " + queue);
    }
    // A ready connection and the id of this test's queue.
    std::pair<connection, uint32_t> ready() { return ready_on(queue); }
    // The service again, with other settings.
    void restart(const std::vector<std::string> &args)
    {
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
        std::vector<std::string> all = {"-D", "-v", "debug", "-f", "hex"};
        all.insert(all.end(), args.begin(), args.end());
        svc.reset();
        svc.emplace(service::start(all));
    }
    std::string queue;
    std::optional<service> svc;
};

// A connection of user nobody's, from a process of its own, held open
// until the record goes; `served` tells whether the service completed
// the handshake.
struct nobody_connection {
    pid_t pid = -1;
    int release = -1;
    bool served = false;
    nobody_connection()
    {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // Nothing of the other connections' processes is kept open here.
            if (dup2(ready[1], 3) != 3 || dup2(hold[0], 4) != 4)
                _exit(1);
            close_range(5, ~0U, 0);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            auto c = connection::open();
            char ok = c && c->handshake() == 0 ? 'k' : 'n';
            (void)!write(3, &ok, 1);
            (void)!read(4, &ok, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char ok = 0;
        served = read(ready[0], &ok, 1) == 1 && ok == 'k';
        close(ready[0]);
    }
    ~nobody_connection()
    {
        if (release >= 0)
            close(release);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

TEST_F(Faults, SchedulerStoppedInTheMiddleOfAJob)
{
    auto [c, id] = ready();
    auto a = page_image(0), b = page_image(1);
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(c.page(1, a));
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    ASSERT_EQ(run(SANDBOX + " kill " CUPS_SANDBOX_DIR), 0);
    // The next pages cannot reach CUPS: the job is dropped with its log
    // lines, or finished with "unable to finish" when the loss shows only
    // at its end.
    ASSERT_TRUE(c.page(1, b));
    ASSERT_TRUE(c.page(1, b));
    ASSERT_TRUE(c.end_doc(1, 3));
    EXPECT_EQ(c.wait_completed(1, 10000), STATUS_JOB_FAILED) << svc->err();
    EXPECT_TRUE(svc->wait_log("unable to write", 5000) || svc->wait_log("unable to finish", 100))
        << svc->err();
    // The connection stays.
    EXPECT_TRUE(c.printer_list(8));

    ASSERT_EQ(run(SANDBOX + " restart " CUPS_SANDBOX_DIR), 0);
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.page(2, a));
    ASSERT_TRUE(c.end_doc(2, 1));
    ASSERT_EQ(c.wait_completed(2, 20000), STATUS_OK) << svc->err();
    EXPECT_EQ(spooled(jobs_of(queue).back().id), document({page_text(a)}));
    std::printf("fault: scheduler stopped mid-job: job failed and told, connection kept, next job "
                "intact\n");
}

TEST_F(Faults, SchedulerDownWhenAClientConnects)
{
    ASSERT_EQ(run(SANDBOX + " kill " CUPS_SANDBOX_DIR), 0);
    auto c = connection::open();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->wait_closed(5000));
    EXPECT_TRUE(harness::wait_log_not_of_reader(*svc, "devs_rescan: unable to enumerate", 5000));
    ASSERT_EQ(run(SANDBOX + " restart " CUPS_SANDBOX_DIR), 0);
    auto [again, id] = ready();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(harness::eventually([&] { return harness::zombie_children(svc->pid()).empty(); },
                                    5000));
}

TEST_F(Faults, ClientKilledInTheMiddleOfAJob)
{
    auto image = page_image(2);
    int ready_pipe[2];
    ASSERT_EQ(pipe(ready_pipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto c = connection::open();
        if (!c || c->handshake() != 0)
            _exit(1);
        auto list = c->printer_list();
        for (const auto &p : list ? *list : std::vector<zclient::printer>{})
            if (p.name == queue) {
                c->start_doc(5, p.id, {});
                c->page(5, image);
            }
        char ok = 'k';
        (void)!write(ready_pipe[1], &ok, 1);
        pause();
        _exit(0);
    }
    char b;
    ASSERT_EQ(read(ready_pipe[0], &b, 1), 1);
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    int job = jobs_of(queue).back().id;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_CANCELED, 10000));
    EXPECT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).empty(); }, 5000));
}

TEST_F(Faults, ClientProcessKilledBySignal)
{
    auto [c, id] = ready();
    auto kids = harness::logged_children(svc->err());
    ASSERT_EQ(kids.size(), 1u);
    kill(kids[0], SIGKILL);
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).empty(); }, 5000));
    auto [next, next_id] = ready();
    EXPECT_EQ(next_id, id);
    ASSERT_TRUE(next.start_doc(1, next_id, {}));
    ASSERT_TRUE(next.page(1, page_image(3)));
    ASSERT_TRUE(next.end_doc(1, 1));
    EXPECT_EQ(next.wait_completed(1, 20000), STATUS_OK);
}

// Bounds under hostile use, each lowered so that it bites quickly.
TEST_F(Faults, ClientProcessesPerUserAndInAll)
{
    restart({"--max-clients-per-user=2", "--max-clients=3"});
    std::vector<std::unique_ptr<nobody_connection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<nobody_connection>());
        EXPECT_TRUE(held.back()->served);
    }
    auto third = std::make_unique<nobody_connection>();
    EXPECT_FALSE(third->served);
    EXPECT_TRUE(svc->wait_log("uid 65534 has 2 client processes, the bound: connection refused", 5000));
    // Another user is still served, up to the bound in all.
    auto root = connection::open();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->handshake(), 0);
    auto fourth = connection::open();
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->wait_closed(5000));
    EXPECT_TRUE(svc->wait_log("3 client processes, the bound: connection of uid 0 refused", 5000));
    // Room again once one has gone.
    held.clear();
    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).size() == 1; }, 5000));
    nobody_connection again;
    EXPECT_TRUE(again.served);
}

TEST_F(Faults, OpenJobsPerConnection)
{
    restart({"--max-jobs=2"});
    auto [c, id] = ready();
    for (uint32_t key = 1; key <= 2; ++key) {
        ASSERT_TRUE(c.start_doc(key, id, {}));
        ASSERT_TRUE(c.page(key, page_image(static_cast<int>(key))));
    }
    ASSERT_TRUE(c.start_doc(3, id, {}));
    EXPECT_EQ(c.wait_completed(3, 5000), STATUS_JOB_FAILED);
    EXPECT_TRUE(svc->wait_log("job 3 of root (uid 0) on '" + queue + "', 0 pages, failed: the service's bound: 2 jobs open on the connection", 5000));
    ASSERT_TRUE(harness::eventually([&] { return jobs_of(queue).size() == 2; }, 5000));
    // The scheduler still serves others.
    EXPECT_EQ(run("lp -d " + queue + " /etc/hostname >/dev/null"), 0);
    for (uint32_t key = 1; key <= 2; ++key) {
        ASSERT_TRUE(c.end_doc(key, 1));
        EXPECT_EQ(c.wait_completed(key, 20000), STATUS_OK);
    }
    // Room again.
    ASSERT_TRUE(c.start_doc(4, id, {}));
    ASSERT_TRUE(c.page(4, page_image(4)));
    ASSERT_TRUE(c.end_doc(4, 1));
    EXPECT_EQ(c.wait_completed(4, 20000), STATUS_OK);
}

TEST_F(Faults, OpenJobsPerUser)
{
    restart({"--max-jobs-per-user=2"});
    auto [a, id] = ready();
    auto [b, id_b] = ready();
    ASSERT_TRUE(a.start_doc(1, id, {}));
    ASSERT_TRUE(b.start_doc(1, id, {}));
    ASSERT_TRUE(harness::eventually([&] { return jobs_of(queue).size() == 2; }, 5000));
    ASSERT_TRUE(b.start_doc(2, id, {}));
    EXPECT_EQ(b.wait_completed(2, 5000), STATUS_JOB_FAILED);
    EXPECT_TRUE(svc->wait_log("uid 0 has 2 jobs open, the bound: job refused", 5000));
    // A job that ends gives its room back, also when its process is killed.
    ASSERT_TRUE(a.page(1, page_image(1)));
    ASSERT_TRUE(a.end_doc(1, 1));
    EXPECT_EQ(a.wait_completed(1, 20000), STATUS_OK);
    ASSERT_TRUE(b.start_doc(3, id, {}));
    ASSERT_TRUE(b.page(3, page_image(3)));
    ASSERT_TRUE(b.end_doc(3, 1));
    EXPECT_EQ(b.wait_completed(3, 20000), STATUS_OK);
}

TEST_F(Faults, RepliesLeftUnread)
{
    restart({"--max-unread=65536"});
    auto session = ready();
    auto &c = session.first;
    // Printer lists asked for and never read: the service stops reading
    // requests instead of buffering their replies.
    constexpr int ASKED = 3000;
    std::vector<uint8_t> requests;
    for (int i = 0; i < ASKED; ++i) {
        auto m = zclient::encode_message(CMD_PRINTER_LIST, 0, {}, static_cast<uint32_t>(i + 100));
        requests.insert(requests.end(), m.begin(), m.end());
    }
    std::thread sender([&] { c.send_bytes(requests); });
    EXPECT_TRUE(svc->wait_log("bytes of replies unread by the client: its requests wait", 10000))
        << svc->err();
    const auto kids = harness::children(svc->pid());
    ASSERT_EQ(kids.size(), 1u);
    const long rss = std::stol(harness::status_field(kids[0], "VmRSS"));
    EXPECT_LT(rss, 40 * 1024) << "kB";
    // Once read, every reply comes, in order.
    int got = 0;
    while (got < ASKED) {
        auto m = c.read(10000);
        if (!m)
            break;
        if (m->header.cmd == CMD_PRINTER_LIST) {
            EXPECT_EQ(m->header.req_id, static_cast<uint32_t>(got + 100));
            ++got;
        }
    }
    sender.join();
    EXPECT_EQ(got, ASKED);
}

TEST_F(Faults, MessagesTooLongOrLeftUnfinished)
{
    restart({"--max-message=1048576", "--idle-timeout=1", "--handshake-timeout=1"});
    {
        // Announced beyond the bound.
        auto [c, id] = ready();
        uint8_t head[MSG_HEADER_SIZE];
        encode_header({CMD_PAGE, 0, 2u << 20, 0}, head);
        ASSERT_TRUE(c.send_bytes(head));
        EXPECT_TRUE(c.wait_closed(5000));
        EXPECT_TRUE(svc->wait_log("message too long: 2097152", 5000));
    }
    {
        // Within the bound, one byte short, then nothing.
        auto [c, id] = ready();
        std::vector<uint8_t> msg(MSG_HEADER_SIZE + 1000, 0);
        encode_header({CMD_NOP, 0, 1000, 0}, msg.data());
        msg.pop_back();
        ASSERT_TRUE(c.send_bytes(msg));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.wait_closed(5000));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_TRUE(svc->wait_log("a message left unfinished for 1 s: connection released", 5000));
    }
    {
        // No handshake at all.
        auto c = connection::open();
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->wait_closed(5000));
        EXPECT_TRUE(svc->wait_log("no handshake within 1 s: connection released", 5000));
    }
    // Every one of them is gone; the service serves on.
    EXPECT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).empty(); }, 5000));
    auto [c, id] = ready();
    EXPECT_NE(id, 0u);
}

// No CUPS job stays behind a client process that ends, however it ends.
TEST_F(Faults, ClientProcessKilledWithItsJobOpen)
{
    struct row {
        const char *what;
        bool scheduler_down; // while the daemon first tries the cancel
    };
    const row rows[] = {{"scheduler up", false}, {"scheduler down during the cancel", true}};
    uint32_t key = 10;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto [c, id] = ready();
        ++key;
        const size_t before = jobs_of(queue).size();
        ASSERT_TRUE(c.start_doc(key, id, {}));
        ASSERT_TRUE(c.page(key, page_image(5)));
        ASSERT_TRUE(harness::eventually([&] { return jobs_of(queue).size() > before; }, 5000));
        const int job = jobs_of(queue).back().id;
        const auto kids = harness::children(svc->pid());
        ASSERT_EQ(kids.size(), 1u);
        if (r.scheduler_down) {
            ASSERT_EQ(run(SANDBOX + " kill " CUPS_SANDBOX_DIR), 0);
        }
        kill(kids[0], SIGKILL);
        EXPECT_TRUE(c.wait_closed(5000));
        if (r.scheduler_down) {
            EXPECT_TRUE(svc->wait_log("unable to cancel jobs " + std::to_string(job) + " left open by root",
                                      10000))
                << svc->err();
            ASSERT_EQ(run(SANDBOX + " restart " CUPS_SANDBOX_DIR), 0);
        }
        EXPECT_TRUE(svc->wait_log("job_id " + std::to_string(job) +
                                      " left open by an ended client process: cancelled",
                                  30000))
            << svc->err();
        EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_CANCELED, 10000));
    }
}

TEST_F(Faults, HeldJobStaysReleasableAfterItsEnd)
{
    auto [c, id] = ready();
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(c.job_ctl(1, JOB_CTL_HOLD));
    ASSERT_TRUE(c.page(1, page_image(6)));
    ASSERT_TRUE(c.end_doc(1, 1));
    EXPECT_EQ(c.wait_completed(1, 20000), STATUS_OK);
    const int job = jobs_of(queue).back().id;
    EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_HELD, 5000));
    ASSERT_TRUE(c.job_ctl(1, JOB_CTL_RELEASE));
    EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_COMPLETED, 20000));
    EXPECT_EQ(svc->err().find("unable to find job"), std::string::npos);

    // Held and never released: cancelled when the connection ends.
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.job_ctl(2, JOB_CTL_HOLD));
    ASSERT_TRUE(c.page(2, page_image(7)));
    ASSERT_TRUE(c.end_doc(2, 1));
    EXPECT_EQ(c.wait_completed(2, 20000), STATUS_OK);
    const int held = jobs_of(queue).back().id;
    EXPECT_TRUE(wait_state(queue, held, IPP_JSTATE_HELD, 5000));
    c = connection::adopt(-1);
    EXPECT_TRUE(wait_state(queue, held, IPP_JSTATE_CANCELED, 10000));
}

TEST_F(Faults, SchedulerThatStopsAnswering)
{
    restart({"--cups-timeout=2"});
    auto [c, id] = ready();
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(c.page(1, page_image(8)));
    ASSERT_TRUE(svc->wait_log(", page 1/", 5000));
    ASSERT_EQ(jobs_of(queue).size(), 1u);
    const int job = jobs_of(queue).back().id;
    const pid_t cupsd = std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
    ASSERT_EQ(kill(cupsd, SIGSTOP), 0);
    ASSERT_TRUE(c.end_doc(1, 1));
    // The job fails in its time, and the client is told.
    EXPECT_EQ(c.wait_completed(1, 15000), STATUS_JOB_FAILED) << svc->err();
    // A new connection is taken at once; its first scan fails as against a
    // scheduler that is down.
    auto other = connection::open();
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->wait_closed(10000));
    EXPECT_TRUE(svc->wait_log("the scheduler did not answer the first scan in time", 5000));
    ASSERT_EQ(kill(cupsd, SIGCONT), 0);
    // The connection still serves, and the failed job is not left waiting
    // in CUPS: cancelled, or printed when the scheduler took in the whole
    // document before the cancel came.
    EXPECT_TRUE(c.printer_list(9));
    EXPECT_TRUE(svc->wait_log("job_id " + std::to_string(job) + " cancelled on a later try", 20000))
        << svc->err();
    EXPECT_TRUE(harness::eventually(
        [&] {
            for (const auto &j : jobs_of(queue))
                if (j.id == job)
                    return j.state == IPP_JSTATE_CANCELED || j.state == IPP_JSTATE_COMPLETED;
            return false;
        },
        20000));
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.page(2, page_image(9)));
    ASSERT_TRUE(c.end_doc(2, 1));
    EXPECT_EQ(c.wait_completed(2, 20000), STATUS_OK) << svc->err();
}

// A scheduler that stops answering before a page: the job fails within
// twice the time-out (the job's state asked, then the page's write), and
// the session is told so.
TEST_F(Faults, SchedulerFrozenBeforeAPageFailsTheJobInTime)
{
    restart({"--cups-timeout=2"});
    auto [c, id] = ready();
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    const pid_t cupsd = std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
    ASSERT_EQ(kill(cupsd, SIGSTOP), 0);
    ASSERT_TRUE(c.page(1, page_image(4)));
    ASSERT_TRUE(c.end_doc(1, 1));
    // Twice the time-out, and a second for the rest.
    const auto told = c.wait_completed(1, 5000);
    ASSERT_EQ(kill(cupsd, SIGCONT), 0);
    EXPECT_EQ(told, STATUS_JOB_FAILED) << svc->err();
    EXPECT_TRUE(svc->wait_log("page 1 not converted (no answer from CUPS within 2 s)", 1000)) << svc->err();
    EXPECT_TRUE(c.printer_list(5)) << svc->err();
    // Its cancel, left for later, is made once the scheduler answers.
    const int job = jobs_of(queue).back().id;
    EXPECT_TRUE(svc->wait_log("job_id " + std::to_string(job) + " cancelled on a later try", 20000)) << svc->err();
    EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_CANCELED, 10000));
}

// A surface query by paper size looks up the media loaded in the printer,
// which the library asks the scheduler again once its last answer is 30 s
// old: asked of a frozen scheduler then, it is answered in time, from the
// media the printer supports.
TEST_F(Faults, SurfaceQueryOfAFrozenSchedulerAnsweredInTime)
{
    restart({"--cups-timeout=2"});
    auto [c, id] = ready();
    zclient::surface_query q;
    q.printer_id = id;
    q.fields = JS_PAPER_WIDTH | JS_PAPER_LENGTH;
    q.paper_width = 2100;
    q.paper_length = 2970;
    int8_t status = -1;
    const auto first = c.query_surface(q, status);
    ASSERT_TRUE(first) << svc->err();
    std::this_thread::sleep_for(std::chrono::seconds(31));
    const pid_t cupsd = std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
    ASSERT_EQ(kill(cupsd, SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    // Twice the time-out (as for any work waiting on the scheduler), and
    // a second for the rest.
    const auto again = c.query_surface(q, status, 2, 5000);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(kill(cupsd, SIGCONT), 0);
    ASSERT_TRUE(again) << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                       << " ms; " << svc->err();
    EXPECT_EQ(again->phys_width, first->phys_width);
    EXPECT_EQ(again->phys_height, first->phys_height);
    // Serving on once the scheduler is back.
    EXPECT_TRUE(c.printer_list(3));
}

// The scheduler restarted (SIGTERM, as a restart of its service does)
// while a large page goes to it, held up so that it is mid-page: the page
// ends at once, the job fails and is told, the client process serves on.
TEST_F(Faults, SchedulerRestartedInTheMiddleOfALargePage)
{
    restart({"--cups-timeout=10", "-f", "compact"});
    auto [c, id] = ready();
    // 36 MB of rows, compressed in bands: far more than the socket holds.
    const int w = 4000, h = 3000;
    const auto page = fixtures::encode_tiff(fixtures::photo(w, h), w, h, 3, false);
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(harness::eventually([&] { return !jobs_of(queue).empty(); }, 5000));
    const int job = jobs_of(queue).back().id;
    const pid_t cupsd = std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
    ASSERT_TRUE(c.page(1, page));
    ASSERT_TRUE(c.end_doc(1, 1));
    // Stopped as the page's text begins to go to it, so that the page's
    // writes wait on it when it ends.
    ASSERT_TRUE(svc->wait_log("job_id " + std::to_string(job) + ", page 1/", 20000)) << svc->err();
    ASSERT_EQ(kill(cupsd, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(cupsd, SIGTERM), 0);
    ASSERT_EQ(kill(cupsd, SIGCONT), 0);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait_completed(1, 10000), STATUS_JOB_FAILED) << svc->err();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(10));
    EXPECT_TRUE(svc->wait_log("unable to write", 1000)) << svc->err();
    ASSERT_EQ(run(SANDBOX + " restart " CUPS_SANDBOX_DIR), 0);
    // Serving on; the failed job not left pending in CUPS; the next prints.
    EXPECT_TRUE(c.printer_list(7));
    EXPECT_TRUE(harness::eventually(
        [&] {
            for (const auto &j : jobs_of(queue))
                if (j.id == job)
                    return j.state >= IPP_JSTATE_CANCELED;
            return true;
        },
        30000))
        << svc->err();
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.page(2, page_image(3)));
    ASSERT_TRUE(c.end_doc(2, 1));
    EXPECT_EQ(c.wait_completed(2, 20000), STATUS_OK) << svc->err();
    std::printf("fault: scheduler restarted mid-page: job failed and told, connection kept, next job printed\n");
}

// A job its client holds that CUPS will not hold fails, cancelled, instead
// of printing unattended as if accepted.
TEST_F(Faults, HoldRefusedFailsTheJob)
{
    svc->signal(SIGTERM);
    svc->wait_exit(5000);
    svc.reset();
    svc.emplace(service::start({"-D", "-v", "debug"}, {}, true,
                               {std::string("LD_PRELOAD=") + CUPS_FAULT_SHIM,
                                "ASAN_OPTIONS=verify_asan_link_order=0", "ZOZERODE_TEST_FAIL_HOLD=1"}));
    auto [c, id] = ready();
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(c.job_ctl(1, JOB_CTL_HOLD));
    ASSERT_TRUE(c.page(1, page_image(3)));
    ASSERT_TRUE(c.end_doc(1, 1));
    uint32_t cups_id = 0;
    EXPECT_EQ(c.wait_completed(1, 20000, &cups_id), STATUS_JOB_FAILED) << svc->err();
    ASSERT_GT(cups_id, 0u);
    EXPECT_TRUE(wait_state(queue, static_cast<int>(cups_id), IPP_JSTATE_CANCELED, 10000)) << svc->err();
    EXPECT_TRUE(svc->wait_log(queue + "-" + std::to_string(cups_id) + ": job 1 of root (uid 0) on '" + queue +
                                  "', 1 page, failed: CUPS did not hold the job: ",
                              5000))
        << svc->err();
    // Without a hold, the same service prints.
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.page(2, page_image(4)));
    ASSERT_TRUE(c.end_doc(2, 1));
    EXPECT_EQ(c.wait_completed(2, 20000), STATUS_OK) << svc->err();
}

TEST_F(Faults, ScanThatMeetsAnError)
{
    // The information of this test's queue cannot be read while the flag
    // exists: the first scan is incomplete, and a later one completes it.
    const std::string flag = "/tmp/fail-dest-info";
    fixtures::write_file(flag, {});
    svc->signal(SIGTERM);
    svc->wait_exit(5000);
    svc.reset();
    svc.emplace(service::start({"-D", "-v", "debug"}, {}, true,
                               {std::string("LD_PRELOAD=") + CUPS_FAULT_SHIM,
                                "ASAN_OPTIONS=verify_asan_link_order=0",
                                "ZOZERODE_TEST_FAIL_DEST_INFO=" + queue,
                                "ZOZERODE_TEST_FAIL_FLAG=" + flag}));
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto has_queue = [&](const std::vector<zclient::printer> &list) {
        return std::any_of(list.begin(), list.end(), [&](const auto &p) { return p.name == queue; });
    };
    auto first = c->printer_list();
    ASSERT_TRUE(first);
    EXPECT_FALSE(has_queue(*first));
    EXPECT_TRUE(harness::wait_log_not_of_reader(*svc, "printer scan incomplete: again in 1 s", 5000))
        << svc->err();
    // Still failing: later again, after a longer pause.
    EXPECT_TRUE(harness::wait_log_not_of_reader(*svc, "printer scan incomplete: again in 2 s", 5000))
        << svc->err();
    unlink(flag.c_str());
    // The queue comes as a printer-added notice, and is in the list.
    auto added = c->read(10000);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->header.cmd, CMD_PRINTER_PLUGGED);
    auto again = c->printer_list(2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(has_queue(*again));
}

} // namespace

namespace {

// A page message of exactly `whole` bytes, header included: the image
// field, then a field of another tag that fills it up.
std::vector<uint8_t> padded_page(uint32_t key, const std::vector<uint8_t> &image, size_t whole)
{
    const size_t fields = whole - MSG_HEADER_SIZE - PAGE_MIN;
    std::vector<uint8_t> m(whole, 0);
    encode_header({CMD_PAGE, 0, static_cast<uint32_t>(whole - MSG_HEADER_SIZE), 0}, m.data());
    uint8_t *p = m.data() + MSG_HEADER_SIZE;
    put_u32(p, key);
    put_u32(p + PAGE_FIELDS_AT, static_cast<uint32_t>(fields));
    uint8_t *f = p + PAGE_MIN;
    put_u16(f + 0, TAG_IMAGE);
    put_u32(f + 2, static_cast<uint32_t>(image.size()));
    std::memcpy(f + 6, image.data(), image.size());
    f += 6 + image.size();
    put_u16(f + 0, 99);
    put_u32(f + 2, static_cast<uint32_t>(fields - 12 - image.size()));
    return m;
}

} // namespace

// Long messages take their memory from the user's budget and from the
// budget of all, as they grow (256 KiB, then doubling up to the message's
// size): one that fits exactly is served; one a byte larger is refused,
// read to its end, its job failed as a page too large, and the
// connection serves on.
TEST_F(Faults, MemoryBudgets)
{
    const auto image = page_image(8);
    struct row {
        const char *what;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"the user's budget", {"--max-user-memory=1048576", "--max-memory=1073741824"}},
        {"the budget of all", {"--max-user-memory=1073741824", "--max-memory=1048576"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        restart(r.args);
        auto [c, id] = ready();
        // At the bound.
        ASSERT_TRUE(c.start_doc(1, id, {}));
        ASSERT_TRUE(c.send_bytes(padded_page(1, image, 1048576)));
        ASSERT_TRUE(c.end_doc(1, 1));
        EXPECT_EQ(c.wait_completed(1, 20000), STATUS_OK) << svc->err();
        // A byte past it.
        ASSERT_TRUE(c.start_doc(2, id, {}));
        ASSERT_TRUE(c.send_bytes(padded_page(2, image, 1048577)));
        EXPECT_EQ(c.wait_completed(2, 20000), STATUS_PAGE_TOO_LARGE);
        EXPECT_TRUE(svc->wait_log("a message of 1048577 bytes refused", 5000)) << svc->err();
        // A start-doc as long: its job fails at once.
        std::vector<uint8_t> doc(1048577, 0);
        encode_header({CMD_START_DOC, 0, 1048577 - MSG_HEADER_SIZE, 0}, doc.data());
        put_u32(doc.data() + MSG_HEADER_SIZE, 9);
        ASSERT_TRUE(c.send_bytes(doc));
        EXPECT_EQ(c.wait_completed(9, 20000), STATUS_JOB_FAILED);
        // Half-sent messages of two connections share the budget: while the
        // first holds it all, the second's is refused.
        auto [other, other_id] = ready();
        auto held = padded_page(3, image, 1048576);
        ASSERT_TRUE(c.start_doc(3, id, {}));
        ASSERT_TRUE(c.send_bytes({held.data(), held.size() - 1}));
        ASSERT_TRUE(other.start_doc(4, other_id, {}));
        // Long enough to be gathered: its first 256 KiB find no room.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(other.send_bytes(padded_page(4, image, 300000)));
        EXPECT_EQ(other.wait_completed(4, 20000), STATUS_PAGE_TOO_LARGE);
        EXPECT_TRUE(svc->wait_log("a message of 300000 bytes refused", 5000)) << svc->err();
        // The first completes; its memory goes back, and the second's next
        // page fits.
        ASSERT_TRUE(c.send_bytes({held.data() + held.size() - 1, 1}));
        ASSERT_TRUE(c.end_doc(3, 1));
        EXPECT_EQ(c.wait_completed(3, 20000), STATUS_OK);
        ASSERT_TRUE(other.start_doc(5, other_id, {}));
        ASSERT_TRUE(other.send_bytes(padded_page(5, image, 300000)));
        ASSERT_TRUE(other.end_doc(5, 1));
        EXPECT_EQ(other.wait_completed(5, 20000), STATUS_OK) << svc->err();
    }
}

// A message must keep arriving at the minimum rate over each window of the
// idle time-out: a steady sender gets its page through, one that trickles
// is released within three windows.
TEST_F(Faults, MessagesMustKeepArriving)
{
    restart({"--idle-timeout=1", "--min-rate=131072"});
    const auto page = padded_page(1, page_image(9), 800000);
    struct row {
        const char *what;
        size_t piece; // sent every 100 ms
        bool served;
    };
    // Twice the rate, and a third of it.
    const row rows[] = {{"steady", 26214, true}, {"trickling", 4369, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto [c, id] = ready();
        ASSERT_TRUE(c.start_doc(1, id, {}));
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        for (size_t at = 0; at < page.size() && !closed; at += r.piece) {
            closed = !c.send_bytes({page.data() + at, std::min(r.piece, page.size() - at)});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            closed = closed || std::chrono::steady_clock::now() - start > std::chrono::seconds(5);
        }
        if (r.served) {
            ASSERT_TRUE(c.end_doc(1, 1));
            EXPECT_EQ(c.wait_completed(1, 20000), STATUS_OK) << svc->err();
        } else {
            EXPECT_TRUE(c.wait_closed(5000));
            EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
            EXPECT_TRUE(svc->wait_log("less than the 131072 required: connection released", 1000)) << svc->err();
        }
    }
}

// Signals an operator may send by mistake leave the daemon serving.
TEST_F(Faults, StraySignalsAreNotFatal)
{
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGHUP, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(sig);
        svc->signal(sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(svc->wait_exit(0)) << svc->err();
        auto [c, id] = ready();
        EXPECT_NE(id, 0u);
    }
    EXPECT_TRUE(svc->wait_log("signal USR1 has no meaning to the service: ignored", 1000)) << svc->err();
    EXPECT_TRUE(svc->wait_log("signal USR2 has no meaning to the service: ignored", 1000));
}

// Out of descriptors, the listener pauses a second at a time, with a line
// each time, and serves again once descriptors are free; at start the
// bound on client processes is fitted to the descriptor limit.
TEST_F(Faults, DescriptorLimit)
{
    // Once the printer reader is running and its readings are in (its
    // stream open, its start's descriptors closed again): what the daemon
    // holds now, and not one more.
    ASSERT_TRUE(harness::eventually(
        [&] { return svc->err().find("handle_frame: reading of") != std::string::npos; }, 10000))
        << svc->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t open_now = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(svc->pid()) + "/fd"))
        open_now += e.is_symlink();
    ASSERT_GT(open_now, 3u);
    rlimit before{};
    ASSERT_EQ(prlimit(svc->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    auto set_limit = [&](rlim_t n) {
        const rlimit rl{n, before.rlim_max};
        return prlimit(svc->pid(), RLIMIT_NOFILE, &rl, nullptr) == 0;
    };
    ASSERT_TRUE(set_limit(open_now));
    std::vector<connection> waiting;
    for (int i = 0; i < 20; ++i) {
        auto c = connection::open();
        ASSERT_TRUE(c);
        waiting.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string log = svc->err();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("accepting again in 1 s", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 4u) << log;
    ASSERT_TRUE(set_limit(before.rlim_cur));
    for (auto &c : waiting)
        EXPECT_EQ(c.handshake(), 0);

    struct row {
        const char *clients;
        bool lowered;
    };
    // 100 descriptors less the 32 kept back leave room for 34 processes.
    for (const row r : {row{"34", false}, row{"35", true}}) {
        SCOPED_TRACE(r.clients);
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
        svc.reset();
        svc.emplace(service::start({"-D", "-v", "debug", "--max-clients", r.clients},
                                   {"sh", "-c", "ulimit -n 100 && exec \"$@\"", "sh"}));
        EXPECT_EQ(svc->err().find("--max-clients 35 lowered to 34") != std::string::npos, r.lowered) << svc->err();
    }
}
