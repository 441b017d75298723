// Faults of CUPS and of clients: no job is lost silently, the daemon never
// goes down with them, nothing stays stuck in CUPS.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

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
        svc.emplace(service::start({"-D", "-v", "debug"}));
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
    std::pair<connection, uint32_t> ready()
    {
        auto c = connection::open();
        EXPECT_TRUE(c);
        EXPECT_EQ(c->handshake(), 0);
        auto list = c->printer_list();
        uint32_t id = 0;
        for (const auto &p : list ? *list : std::vector<zclient::printer>{})
            if (p.name == queue)
                id = p.id;
        EXPECT_NE(id, 0u);
        return {std::move(*c), id};
    }
    std::string queue;
    std::optional<service> svc;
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
    EXPECT_TRUE(svc->wait_log("devs_rescan: unable to enumerate", 5000));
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

} // namespace
