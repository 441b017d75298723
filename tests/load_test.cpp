// Load (loopback only, bounded in count and time): many clients printing at
// once while others connect and drop at random points.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {

constexpr int CLIENTS = 32, JOBS = 5, PAGES = 3, DROPPERS = 8;

long rss_kb(pid_t pid)
{
    std::string v = harness::status_field(pid, "VmRSS");
    return v.empty() ? 0 : std::stol(v);
}

class Load : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }
};

TEST_F(Load, ManyClientsAtOnce)
{
    const std::string queue = "loadq" + std::to_string(getpid());
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    // One user's many sessions at once: the per-user bounds raised.
    auto svc = service::start({"-D", "-f", "hex", "--max-clients-per-user=100", "--max-jobs-per-user=200"});
    {
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->handshake(), 0);
    }
    // The printer reader's first readings (the second comes a second after
    // the first) are in the daemon before its memory is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const long rss_before = rss_kb(svc.pid());

    // Every job's pages differ, so every document is known in advance.
    std::map<std::string, int> expected;
    std::vector<std::vector<std::vector<uint8_t>>> pages(CLIENTS * JOBS);
    for (int j = 0; j < CLIENTS * JOBS; ++j) {
        std::vector<std::string> texts;
        for (int p = 0; p < PAGES; ++p) {
            auto rgb = fixtures::pattern(7 + p, 5, 3);
            rgb[0] = static_cast<uint8_t>(j);
            rgb[1] = static_cast<uint8_t>(j >> 8);
            pages[j].push_back(p == 1 ? fixtures::encode_tiff(rgb, 7 + p, 5, 3, j % 2)
                                      : fixtures::encode_jpeg(rgb, 7 + p, 5, 3));
            texts.push_back(page_text(pages[j].back()));
        }
        ++expected[document(texts)];
    }

    std::atomic<int> completed{0}, duplicates{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CLIENTS; ++i)
        threads.emplace_back([&, i] {
            auto c = connection::open();
            if (!c || c->handshake() != 0) {
                ++failures;
                return;
            }
            uint32_t id = 0;
            if (auto list = c->printer_list(1, 30000))
                for (const auto &p : *list)
                    if (p.name == queue)
                        id = p.id;
            for (int j = 0; j < JOBS && id; ++j) {
                const uint32_t key = static_cast<uint32_t>(100 + j);
                const auto &job_pages = pages[i * JOBS + j];
                c->start_doc(key, id, {});
                c->page(key, job_pages[0]);
                c->end_doc(key, PAGES); // the total may come before the last pages
                for (int p = 1; p < PAGES; ++p)
                    c->page(key, job_pages[p]);
                if (c->wait_completed(key, 60000) == STATUS_OK)
                    ++completed;
                else
                    ++failures;
            }
            // No second completion for any job.
            while (auto m = c->read(200))
                if (m->header.cmd == CMD_JOB_CTL)
                    ++duplicates;
        });
    std::mt19937 random(42);
    for (int i = 0; i < DROPPERS; ++i) {
        int where = static_cast<int>(random() % 4);
        threads.emplace_back([&, where] {
            auto c = connection::open();
            if (!c)
                return;
            if (where >= 1)
                c->handshake();
            if (where == 2) {
                // In the middle of a message.
                auto m = zclient::encode_message(CMD_PAGE, 0, std::vector<uint8_t>(4000, 1));
                c->send_bytes(std::span(m).first(2000));
            }
            if (where == 3) {
                c->start_doc(9, 1, {});
                c->page(9, pages[0][0]);
            }
        });
    }
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(completed.load(), CLIENTS * JOBS);
    EXPECT_EQ(duplicates.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    if (failures.load() != 0) {
        // What the service said of the failed jobs.
        std::istringstream log(svc.err());
        for (std::string line; std::getline(log, line);)
            if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
                std::printf("%s\n", line.c_str());
    }

    auto jobs = jobs_of(queue);
    int intact = 0;
    std::map<std::string, int> seen;
    for (const auto &j : jobs)
        ++seen[spooled(j.id)];
    for (const auto &[doc, n] : expected)
        if (seen[doc] == n)
            intact += n;
    EXPECT_EQ(static_cast<int>(jobs.size()), CLIENTS * JOBS);
    EXPECT_EQ(intact, CLIENTS * JOBS);

    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc.pid()).empty(); }, 20000));
    const size_t zombies = harness::zombie_children(svc.pid()).size();
    EXPECT_EQ(zombies, 0u);
    // The daemon only accepts and forks: serving connections costs it
    // nothing. Under AddressSanitizer freed memory stays in its quarantine
    // (up to 256 MB), so the resident size tells nothing there; its leak
    // checker, at the daemon's end, does.
    const long rss_after = rss_kb(svc.pid());
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss_after, rss_before + 2048) << rss_before << " kB -> " << rss_after << " kB";
#endif

    std::printf("load: %d clients x %d jobs x %d pages and %d dropped clients: %d jobs "
                "completed once, %d documents intact, %zu zombies, daemon RSS %ld -> %ld kB\n",
                CLIENTS, JOBS, PAGES, DROPPERS, completed.load(), intact, zombies, rss_before,
                rss_after);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
    run("lpadmin -x " + queue);
}

TEST_F(Load, ConnectsArrivingTogetherWaitInTheQueue)
{
    // One user's many sessions at once: the per-user bounds raised.
    auto svc = service::start({"-D", "-f", "hex", "--max-clients-per-user=100", "--max-jobs-per-user=200"});
    // While the daemon does not accept (stopped), the connects of a login
    // storm queue up instead of being refused.
    constexpr int STORM = 64;
    kill(svc.pid(), SIGSTOP);
    std::vector<int> fds(STORM, -1);
    int refused = 0;
    for (int &fd : fds)
        if (connection::connect_nonblocking(fd) != 0)
            ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(svc.pid(), SIGCONT);
    EXPECT_EQ(refused, 0);
    // Every session answers its own handshake at once, as real clients do;
    // what the service promises is that each is served, not how fast its
    // client processes' first scans go on a busy machine: each has the
    // scheduler's time-out for its scan and the handshake's after it.
    std::atomic<int> served = 0;
    std::vector<std::thread> sessions;
    for (int fd : fds) {
        sessions.emplace_back([fd, &served] {
            int flags = fcntl(fd, F_GETFL);
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            auto c = connection::adopt(fd);
            served += c.handshake(PROTO_VERSION, 1, 90000) == 0;
        });
    }
    for (auto &t : sessions)
        t.join();
    EXPECT_EQ(served, STORM);
    std::printf("backlog: %d connects while the daemon was stopped: %d refused, %d served\n",
                STORM, refused, served.load());
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
}

} // namespace
