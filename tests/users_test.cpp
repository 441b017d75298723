// Local users against the daemon: a job that a client process leaves open
// is cancelled as its own user, on its own scheduler, and only when it is
// that user's; a restarted daemon still cleans up after client processes.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {

using harness::as_user;
using harness::make_user;
using harness::test_user;
using harness::write_file;

// Runs client processes under separate local accounts, kills them with jobs open, and checks what
// the daemon then does with those jobs. Evidence comes from three places: the daemon's log, the
// job state asked of a scheduler directly, and the record the daemon keeps for a client process.
// One fixture has two private schedulers, so a job number alone does not identify a job; the other
// restarts the daemon while a client process lives on or dies with it. A test waits until a job is
// in the record before killing its process, as the cleanup works from that record.
const std::string SANDBOX = "sh " SOURCE_DIR "/tools/cups-sandbox.sh";

// A connection of `u`'s, from a process of its own, that starts job 1 on
// `queue` (with one page when `page` is given) and holds it until the
// record goes.
struct user_job {
    // The -1 values mark what was never obtained, so the destructor skips them when the
    // constructor gave up early.
    pid_t pid = -1;
    int release = -1;
    bool started = false;
    // Two pipes tie the processes together: the child writes one byte once its job is open, then
    // blocks reading the other pipe until this object closes its end. The constructor returns only
    // when the child has reported or has ended.
    user_job(const test_user &u, const std::string &queue, const std::vector<uint8_t> &page)
    {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return;
        pid = as_user(u, [&] {
            close(ready[0]);
            // The child must drop its copy of the write end; while it held one, its own read below
            // would never see the end of the pipe.
            close(hold[1]);
            auto c = connection::open();
            if (!c || c->handshake() != 0)
                return 1;
            auto list = c->printer_list();
            uint32_t id = 0;
            for (const auto &p : list ? *list : std::vector<zclient::printer>{})
                if (p.name == queue)
                    id = p.id;
            // An id of 0 means that the queue was not in the list. Returning here sends no byte,
            // so the parent sees the pipe close and leaves started false.
            if (id == 0 || !c->start_doc(1, id, {}) || (!page.empty() && !c->page(1, page)))
                return 2;
            char ok = 'k';
            (void)!write(ready[1], &ok, 1);
            (void)!read(hold[0], &ok, 1);
            return 0;
        });
        // Without this the parent would hold a write end itself and its read would block for good
        // if the child failed.
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char ok = 0;
        started = read(ready[0], &ok, 1) == 1 && ok == 'k';
        close(ready[0]);
    }
    ~user_job()
    {
        // Closing comes before waiting: the child is blocked on this pipe, and waiting first would
        // hang both.
        if (release >= 0)
            close(release);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// A relay that a user runs in front of a scheduler's socket: it passes
// requests and answers on, but answers each Create-Job with the id of
// another job and then holds up what the client sends after, so that the
// job stays open until the client process is killed.
struct lying_relay {
    pid_t pid = -1;
    // Stays 0 when the relay could not listen, which the test checks before using it.
    int port = 0;
    lying_relay(const test_user &u, const std::string &target, int32_t fake_id)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = as_user(u, [&] {
            close(p[0]);
            const int l = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            // Binding with port 0 lets the kernel choose a free one; getsockname then reads it
            // back into the same structure.
            if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 16) != 0 ||
                getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
                return 1;
            const int port_no = ntohs(a.sin_port);
            (void)!write(p[1], &port_no, sizeof port_no);
            // With SIGCHLD ignored, the kernel discards ended children, so the accept loop never
            // has to wait for them.
            signal(SIGCHLD, SIG_IGN);
            for (;;) {
                const int c = accept(l, nullptr, nullptr);
                if (c < 0)
                    continue;
                if (fork() == 0) {
                    relay_one(c, target, fake_id);
                    _exit(0);
                }
                // The forked child owns the connection now; a copy left open here would keep the
                // client from seeing it close.
                close(c);
            }
        });
        close(p[1]);
        if (read(p[0], &port, sizeof port) != sizeof port)
            port = 0;
        close(p[0]);
    }
    ~lying_relay()
    {
        if (pid > 0) {
            // The negative number addresses a process group, which takes in the children forked
            // for connections if the relay leads one. The second call covers the relay itself if
            // it does not.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    static void relay_one(int client, const std::string &target, int32_t fake_id)
    {
        const int server = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // One byte less than the array is copied into a zeroed structure, so the path is
        // terminated even when it is cut.
        std::strncpy(a.sun_path, target.c_str(), sizeof a.sun_path - 1);
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        // tag 0x21 (integer), name "job-id", value length 4.
        static const uint8_t attr[] = {0x21, 0, 6, 'j', 'o', 'b', '-', 'i', 'd', 0, 4};
        bool stalled = false;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            // Once stalled, no input is asked for from the client, so what it sends stays unread.
            // poll can still report an error or hangup there, and answers from the server continue
            // to pass.
            pollfd fds[2] = {{server, POLLIN, 0}, {client, static_cast<short>(stalled ? 0 : POLLIN), 0}};
            if (poll(fds, 2, -1) <= 0)
                return;
            if (fds[0].revents) {
                const ssize_t n = read(server, buf.data(), buf.size());
                if (n <= 0)
                    return;
                auto at = std::search(buf.begin(), buf.begin() + n, std::begin(attr), std::end(attr));
                // The attribute and its four value bytes must lie within this one read. The
                // pattern is 11 bytes long, so a match at offset 100 has its value at 111 to 114
                // and needs at least 115 bytes received.
                if (at != buf.begin() + n && at + sizeof attr + 4 <= buf.begin() + n) {
                    // IPP integers are big-endian, so an id of 1 goes out as 0, 0, 0, 1. The
                    // length is unchanged and the rest of the answer stays valid.
                    const uint32_t v = htonl(static_cast<uint32_t>(fake_id));
                    std::memcpy(&*(at + sizeof attr), &v, 4);
                    // Set before the altered answer is passed on below: the client still gets it,
                    // but nothing it sends afterwards goes through.
                    stalled = true;
                }
                if (write(client, buf.data(), static_cast<size_t>(n)) != n)
                    return;
            }
            if (fds[1].revents) {
                const ssize_t n = read(client, buf.data(), buf.size());
                if (n <= 0 || write(server, buf.data(), static_cast<size_t>(n)) != n)
                    return;
            }
        }
    }
};

// The state of job `id` on the scheduler listening on `sock`.
ipp_jstate_t state_on(const std::string &sock, int id)
{
    // Connects to the given socket directly, so the answer does not depend on any client.conf or
    // on CUPS_SERVER.
    http_t *http = httpConnect2(sock.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return static_cast<ipp_jstate_t>(0);
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ipp_t *response = cupsDoRequest(http, request, "/jobs/");
    ipp_attribute_t *state = response ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr;
    // The attribute belongs to the response, so its value is copied out before the response is
    // deleted.
    const auto s = static_cast<ipp_jstate_t>(state ? ippGetInteger(state, 0) : 0);
    ippDelete(response);
    httpClose(http);
    return s;
}

// The one client process of the service serving `uid`.
pid_t client_process_of(pid_t daemon, uid_t uid)
{
    for (pid_t pid : harness::children(daemon)) {
        const std::string ids = harness::status_field(pid, "Uid");
        // The Uid field lists several ids and the first is the real one. Comparing the whole first
        // word keeps 100 from matching 1000.
        if (std::to_string(uid) == ids.substr(0, ids.find_first_of(" \t")))
            return pid;
    }
    return -1;
}

// What the daemon keeps of a client process.
std::string record_of(pid_t pid)
{
    // The tests take an empty text to mean that the record is gone.
    return harness::read_file("/run/zozerode/client-" + std::to_string(pid));
}

// Two schedulers of the test's own with a queue that has CUPS's usual
// rules for jobs: the daemon's, and one that a user may name instead.
class HostileUsers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(bind_image_libraries()); }
    void SetUp() override
    {
        // Skipping ends SetUp but TearDown still runs, which is why it checks whether a service
        // was started.
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to make users and serve them";
        ASSERT_TRUE(daemons_cups.started());
        ASSERT_TRUE(users_cups.started());
        for (const std::string &dir : {DAEMONS, USERS})
            ASSERT_EQ(run("CUPS_SERVER=" + dir + "/cups.sock lpadmin -p ownq -E -v file:///dev/null "
                          "-o printer-op-policy=owner"),
                      0);
        // The daemon reaches its scheduler through the system's client.conf,
        // which a user's own client.conf overrides.
        write_file(DAEMONS + "/client.conf", "ServerName " + DAEMONS + "/cups.sock\n");
        victim = make_user("zozerode-victim");
        attacker = make_user("zozerode-attacker");
        // Job 1 of the daemon's scheduler: the victim's, held.
        ASSERT_EQ(run("CUPS_SERVER=" + DAEMONS + "/cups.sock lp -U " + victim.name +
                      " -d ownq -H hold /etc/hostname"),
                  0);
        ASSERT_EQ(state_on(DAEMONS + "/cups.sock", 1), IPP_JSTATE_HELD);
    }
    void TearDown() override
    {
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
        }
    }
    // Called by the tests, not by SetUp, so that a user's client.conf can be written first.
    // CUPS_SERVER is removed because it would take precedence over the client.conf in DAEMONS.
    void start_service()
    {
        svc.emplace(service::start({"-D", "-v", "debug"},
                                   {"env", "-u", "CUPS_SERVER", "CUPS_SERVERROOT=" + DAEMONS}));
    }
    // The attacker's client process, once the daemon records its job 1;
    // then killed.
    void kill_attackers_process_with_job_open()
    {
        pid_t pid = -1;
        ASSERT_TRUE(harness::eventually(
            [&] {
                pid = client_process_of(svc->pid(), attacker.uid);
                // The newlines on both sides keep job 1 from matching job 12 or a longer word.
                return pid > 0 && record_of(pid).find("\njob 1\n") != std::string::npos;
            },
            15000))
            << svc->err();
        // SIGKILL leaves the process no chance to end its own job, so whatever happens to it
        // afterwards is the daemon's doing.
        kill(pid, SIGKILL);
    }
    // These must stay above the two schedulers, whose initialisers read them: members are
    // initialised in the order of declaration.
    const std::string DAEMONS = "/tmp/cups-daemons", USERS = "/tmp/cups-users";
    harness::extra_cups daemons_cups{DAEMONS, "NO_QUEUES=1"};
    harness::extra_cups users_cups{USERS, "NO_QUEUES=1"};
    test_user victim, attacker;
    std::optional<service> svc;
};

TEST_F(HostileUsers, RelayAnsweringWithAnotherUsersJobTouchesNothing)
{
    // The relay forwards to the daemon's scheduler but reports id 1 for a new job, which there is
    // the other user's held job. A cleanup trusting the number alone would cancel that one.
    lying_relay relay(attacker, DAEMONS + "/cups.sock", 1);
    ASSERT_GT(relay.port, 0);
    write_file(attacker.home + "/.cups/client.conf", "ServerName 127.0.0.1:" + std::to_string(relay.port) + "\n",
               attacker.name);
    start_service();
    user_job job(attacker, "ownq", {});
    ASSERT_TRUE(job.started) << svc->err();
    kill_attackers_process_with_job_open();
    EXPECT_TRUE(svc->wait_log("job_id 1 left open by a client process of " + attacker.name + " is ", 20000))
        << svc->err();
    EXPECT_NE(svc->err().find("left alone"), std::string::npos);
    EXPECT_EQ(state_on(DAEMONS + "/cups.sock", 1), IPP_JSTATE_HELD);
}

TEST_F(HostileUsers, JobOnTheUsersOwnSchedulerIsCancelledThere)
{
    // Both schedulers have a job 1. Asking for it on the wrong one would hit the held job, so the
    // test checks both: cancelled here, still held there.
    write_file(attacker.home + "/.cups/client.conf", "ServerName " + USERS + "/cups.sock\n", attacker.name);
    start_service();
    user_job job(attacker, "ownq", fixtures::encode_jpeg(fixtures::pattern(21, 9, 3), 21, 9, 3));
    ASSERT_TRUE(job.started) << svc->err();
    kill_attackers_process_with_job_open();
    EXPECT_TRUE(svc->wait_log("job_id 1 left open by an ended client process: cancelled", 20000))
        << svc->err();
    EXPECT_TRUE(harness::eventually([&] { return state_on(USERS + "/cups.sock", 1) == IPP_JSTATE_CANCELED; },
                                    10000));
    EXPECT_EQ(state_on(DAEMONS + "/cups.sock", 1), IPP_JSTATE_HELD);
}

TEST_F(HostileUsers, UidWithoutAnAccountIsRefused)
{
    start_service();
    // A uid from a range that a container maps, with no account.
    constexpr uid_t NO_ACCOUNT = 231072;
    // A precondition: if the system had an account for this uid, a refusal could not be expected.
    ASSERT_EQ(getpwuid(NO_ACCOUNT), nullptr);
    const pid_t stranger = as_user({"", "", NO_ACCOUNT, NO_ACCOUNT}, [] {
        auto c = connection::open();
        // The exit code is reversed here: 0 stands for a refusal and 1 for being served. The
        // second process below uses the usual sense and shows that a user with an account is still
        // served.
        return c && c->handshake() == 0 ? 1 : 0;
    });
    int status = -1;
    waitpid(stranger, &status, 0);
    EXPECT_EQ(status, 0) << "served without an account";
    EXPECT_TRUE(svc->wait_log("uid 231072 has no account: connection refused", 5000)) << svc->err();
    const pid_t user = as_user(victim, [] {
        auto c = connection::open();
        return c && c->handshake() == 0 ? 0 : 1;
    });
    waitpid(user, &status, 0);
    EXPECT_EQ(status, 0) << svc->err();
}

// A restarted daemon, on the suite's scheduler.
class Restart : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(bind_image_libraries()); }
    void SetUp() override
    {
        queue = "restartq" + std::to_string(getpid());
        ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
        svc.emplace(service::start({"-D", "-v", "debug"}));
    }
    void TearDown() override
    {
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
        }
        run("lpadmin -x " + queue);
    }
    std::pair<connection, uint32_t> ready() { return ready_on(queue); }
    // An open job of the one client process, and that process.
    std::pair<int, pid_t> open_job(connection &c, uint32_t id, uint32_t key)
    {
        // The count before lets the wait below recognise the new job even if the queue already has
        // others. The last entry is then taken as the new one.
        const size_t before = jobs_of(queue).size();
        EXPECT_TRUE(c.start_doc(key, id, {}));
        EXPECT_TRUE(c.page(key, fixtures::encode_jpeg(fixtures::pattern(23, 9, 3), 23, 9, 3)));
        EXPECT_TRUE(harness::eventually([&] { return jobs_of(queue).size() > before; }, 5000));
        const auto kids = harness::children(svc->pid());
        EXPECT_EQ(kids.size(), 1u);
        const auto now = jobs_of(queue);
        // Missing values become 0 and -1, so the pair can be returned even after a failed check;
        // the tests stop unless the process id is positive.
        return {now.empty() ? 0 : now.back().id, kids.empty() ? -1 : kids[0]};
    }
    std::string queue;
    std::optional<service> svc;
};

TEST_F(Restart, ClientProcessKilledAfterARestartHasItsJobCancelled)
{
    auto [c, id] = ready();
    const auto opened = open_job(c, id, 1);
    const auto job = opened.first;
    const pid_t process = opened.second;
    ASSERT_GT(process, 0);
    svc->signal(SIGTERM);
    // The old daemon must be gone before the next one starts. The client process and its
    // connection are expected to outlive it, and c is used again further down.
    ASSERT_TRUE(svc->wait_exit(5000));
    svc.reset();
    svc.emplace(service::start({"-D", "-v", "debug"}));
    EXPECT_TRUE(svc->wait_log("client process " + std::to_string(process) + " of uid 0 taken over with 1 jobs open",
                              5000))
        << svc->err();
    EXPECT_TRUE(svc->wait_log("client process " + std::to_string(process) + " of uid 0 reattached", 10000))
        << svc->err();
    // It goes on serving, its new jobs reported to the new daemon.
    ASSERT_TRUE(c.start_doc(2, id, {}));
    ASSERT_TRUE(c.page(2, fixtures::encode_jpeg(fixtures::pattern(25, 9, 3), 25, 9, 3)));
    ASSERT_TRUE(harness::eventually([&] { return jobs_of(queue).size() == 2; }, 5000));
    const int second = jobs_of(queue).back().id;
    // The new daemon has to know of the second job before the kill. The wait covers the time
    // between the job showing up on the scheduler and its entry in the record.
    ASSERT_TRUE(harness::eventually(
        [&] { return record_of(process).find("job " + std::to_string(second) + "\n") != std::string::npos; },
        5000))
        << record_of(process);
    kill(process, SIGKILL);
    EXPECT_TRUE(c.wait_closed(5000));
    // One job was opened under the old daemon and one under the new; both must be cancelled, and
    // the record goes only after that.
    for (int j : {job, second}) {
        EXPECT_TRUE(svc->wait_log("job_id " + std::to_string(j) + " left open by an ended client process: cancelled",
                                  20000))
            << svc->err();
        EXPECT_TRUE(wait_state(queue, j, IPP_JSTATE_CANCELED, 10000));
    }
    EXPECT_TRUE(harness::eventually([&] { return record_of(process).empty(); }, 5000));
}

TEST_F(Restart, DaemonAndClientProcessKilledTogether)
{
    auto [c, id] = ready();
    const auto opened = open_job(c, id, 1);
    const auto job = opened.first;
    const pid_t process = opened.second;
    ASSERT_GT(process, 0);
    // The daemon is killed first, so it cannot notice the client process ending and clean up
    // itself. What the next daemon knows must come from what was left on disk.
    svc->signal(SIGKILL);
    kill(process, SIGKILL);
    EXPECT_TRUE(c.wait_closed(5000));
    svc->wait_exit(5000);
    // The new daemon reaps nothing of the old one: the process is gone.
    ASSERT_TRUE(harness::eventually([&] { return kill(process, 0) != 0; }, 5000));
    svc.reset();
    svc.emplace(service::start({"-D", "-v", "debug"}));
    EXPECT_TRUE(svc->wait_log("client process " + std::to_string(process) +
                                  " of uid 0 ended while no daemon ran: 1 jobs to cancel",
                              5000))
        << svc->err();
    EXPECT_TRUE(svc->wait_log("job_id " + std::to_string(job) + " left open by an ended client process: cancelled",
                              20000))
        << svc->err();
    EXPECT_TRUE(wait_state(queue, job, IPP_JSTATE_CANCELED, 10000));
}

} // namespace
