// What a local user may try against the daemon's own machinery: the record
// files it reads at start, the socket client processes reattach to, the
// memory they report, and the cancels left after them.
#include "channel.h"
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using harness::service;
using harness::test_user;
using zclient::connection;

namespace {

const std::string RECORDS = "/run/zozerode";

size_t count_of(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
        ++n;
    return n;
}

// The 22nd field of /proc/PID/stat, read here on its own.
uint64_t start_of(pid_t pid)
{
    const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i)
        rest >> field;
    uint64_t start = 0;
    rest >> start;
    return start;
}

std::string record_text(pid_t pid, uint64_t start, const test_user &u, const std::string &extra = "")
{
    return "pid " + std::to_string(pid) + "\nstart " + std::to_string(start) + "\nuid " + std::to_string(u.uid) +
           "\ngid " + std::to_string(u.gid) + "\nuser " + u.name + "\nhome " + u.home + "\ngroups " +
           std::to_string(u.gid) + "\nserver \nport 0\n" + extra;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A process of a user's that, when told, connects to the reattach socket
// as a client process would and sends what it is given; it answers 'y'
// when the daemon kept the channel open a moment after, else 'n'.
struct pretender {
    pid_t pid = -1;
    int go = -1, answer = -1;
    explicit pretender(const test_user &u)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            return;
        pid = harness::as_user(u, [&] {
            close(to[1]);
            close(from[0]);
            for (;;) {
                uint32_t n = 0;
                if (read(to[0], &n, sizeof n) != sizeof n)
                    return 0;
                std::vector<uint8_t> records(n);
                if (n && read(to[0], records.data(), n) != static_cast<ssize_t>(n))
                    return 1;
                const auto e = channel_address();
                const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
                char verdict = 'n';
                if (e && connect(s, reinterpret_cast<const sockaddr *>(&e->addr), e->length) == 0) {
                    for (size_t at = 0; at + 13 <= records.size(); at += 13)
                        send(s, records.data() + at, 13, MSG_NOSIGNAL);
                    pollfd p{s, POLLIN, 0};
                    // A refused channel is closed at once; a kept one stays.
                    char b;
                    verdict = poll(&p, 1, 500) == 0 || (recv(s, &b, 1, MSG_DONTWAIT) > 0) ? 'y' : 'n';
                }
                // The channel stays open.
                if (write(from[1], &verdict, 1) != 1)
                    return 1;
            }
        });
        close(to[0]);
        close(from[1]);
        go = to[1];
        answer = from[0];
    }
    ~pretender()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(go);
        close(answer);
    }
    // Connects and sends `records`; true when the daemon kept the channel.
    bool attach(const std::vector<uint8_t> &records = {})
    {
        const uint32_t n = static_cast<uint32_t>(records.size());
        if (write(go, &n, sizeof n) != sizeof n || (n && write(go, records.data(), n) != static_cast<ssize_t>(n)))
            return false;
        pollfd p{answer, POLLIN, 0};
        char verdict = 0;
        return poll(&p, 1, 5000) == 1 && read(answer, &verdict, 1) == 1 && verdict == 'y';
    }
};

std::vector<uint8_t> chan(uint8_t kind, uint64_t amount)
{
    std::vector<uint8_t> r(13);
    encode_chan_record({kind, 0, amount}, r.data());
    return r;
}

// The status a one-page job of `u`'s on `queue` ends with, printed from a
// process of that user's; 20 and up when it could not be printed at all.
int job_status_as(const test_user &u, const std::string &queue, const std::vector<uint8_t> &page)
{
    const pid_t pid = harness::as_user(u, [&] {
        auto c = connection::open();
        if (!c || c->handshake() != 0)
            return 20;
        auto list = c->printer_list();
        uint32_t id = 0;
        for (const auto &pr : list ? *list : std::vector<zclient::printer>{})
            if (pr.name == queue)
                id = pr.id;
        if (id == 0 || !c->start_doc(1, id, {}) || !c->page(1, page) || !c->end_doc(1, 1))
            return 21;
        const auto done = c->wait_completed(1, 30000);
        return done ? static_cast<int>(*done) : 22;
    });
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Forgery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to make users and write the daemon's records";
        user = harness::make_user("zozerode-forger");
        other = harness::make_user("zozerode-bystander");
        mkdir(RECORDS.c_str(), 0711);
    }
    void TearDown() override
    {
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
        }
    }
    void start(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"-D", "-v", "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        svc.emplace(service::start(args));
    }
    test_user user, other;
    std::optional<service> svc;
};

TEST_F(Forgery, DamagedRecordFilesAreRemovedAtStart)
{
    const std::string whole = "pid 77\nstart 5\nuid 0\ngid 0\nuser root\n";
    const struct {
        const char *name;
        std::string text; // empty: made below
        const char *why;
    } cases[] = {
        {"client-100", "", "not a regular file"},
        {"client-101", "", "a link"},
        {"client-102", "pid 102\nstart 5\ngid 0\nuser root\n", "no uid"},
        {"client-103", "pid 103\nstart 5\nuid 0\nuser root\n", "no gid"},
        {"client-104", "pid 0\nstart 5\nuid 0\ngid 0\nuser root\n", "line 1: a pid that cannot be"},
        {"client-105", "pid 105\nstart 5\nuid 0\nuid 0\ngid 0\nuser root\n", "line 4: 'uid' twice"},
        {"client-106", "pid 106\nstart 5\nuid 0\ngid 0\nuser root\nshell x\n", "line 6: an unknown key"},
        {"client-107", "pid 107\nstart 5\nuid 0\ngid 0\nuser root\nhome /" + std::string(8187, 'a') + "\n",
         "line 6: more than 8192 bytes"},
        {"client-108", whole, "its name is not its pid's"},
    };
    for (const auto &c : cases) {
        const std::string path = RECORDS + "/" + c.name;
        if (std::string(c.name) == "client-100")
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else if (std::string(c.name) == "client-101")
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        else
            harness::write_file(path, c.text);
    }
    const auto began = std::chrono::steady_clock::now();
    start();
    const auto took = std::chrono::steady_clock::now() - began;
    // A record that blocked start-up would hold it for good; a start is
    // well under a second (a few under the sanitizers).
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(took, std::chrono::seconds(3)) << "start-up waited on a record";
#else
    EXPECT_LT(took, std::chrono::seconds(1)) << "start-up waited on a record";
#endif
    const std::string log = svc->err();
    for (const auto &c : cases) {
        const std::string line = "damaged record " + RECORDS + "/" + c.name + ": " + c.why + ": removed";
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
        EXPECT_FALSE(exists(RECORDS + "/" + c.name)) << c.name;
    }
    auto conn = connection::open();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->handshake(), 0);
}

TEST_F(Forgery, ReattachOnlyFromTheRecordedProcess)
{
    pretender p(user);
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(harness::eventually([&] { return start_of(p.pid) != 0; }, 2000));
    const std::string path = RECORDS + "/client-" + std::to_string(p.pid);

    // Recorded with another start time: a process that got the pid later.
    harness::write_file(path, record_text(p.pid, start_of(p.pid) + 1, user));
    start();
    EXPECT_TRUE(svc->wait_log("pid " + std::to_string(p.pid) + " of a client process of uid " +
                                  std::to_string(user.uid) + " is another process's now",
                              5000))
        << svc->err();
    EXPECT_FALSE(p.attach());
    EXPECT_TRUE(svc->wait_log("a channel from process " + std::to_string(p.pid) + " (uid " +
                                  std::to_string(user.uid) + ") that is no client process taken over: refused",
                              5000));
    svc->signal(SIGTERM);
    svc->wait_exit(5000);
    svc.reset();

    // Recorded as another user's process: taken over, its channel refused.
    harness::write_file(path, record_text(p.pid, start_of(p.pid), other));
    start();
    ASSERT_TRUE(svc->wait_log("client process " + std::to_string(p.pid) + " of uid " + std::to_string(other.uid) +
                                  " taken over",
                              5000))
        << svc->err();
    EXPECT_FALSE(p.attach());
    svc->signal(SIGTERM);
    svc->wait_exit(5000);
    svc.reset();

    // The process the record was made for, as its user: accepted.
    harness::write_file(path, record_text(p.pid, start_of(p.pid), user));
    start();
    ASSERT_TRUE(svc->wait_log("client process " + std::to_string(p.pid) + " of uid " + std::to_string(user.uid) +
                                  " taken over",
                              5000))
        << svc->err();
    EXPECT_TRUE(p.attach({chan(CHAN_RESET, 0)}));
    EXPECT_TRUE(svc->wait_log("client process " + std::to_string(p.pid) + " of uid " + std::to_string(user.uid) +
                                  " reattached",
                              5000))
        << svc->err();
}

// A reattached process reports the memory it holds once, within what a
// grant allows; a flood of such reports takes nothing from other users.
TEST_F(Forgery, MemoryHeldReportsCannotStarveOthers)
{
    const std::string queue = "forgeryq" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    pretender p(user);
    ASSERT_TRUE(harness::eventually([&] { return start_of(p.pid) != 0; }, 2000));
    harness::write_file(RECORDS + "/client-" + std::to_string(p.pid), record_text(p.pid, start_of(p.pid), user));
    // Room for 3 GiB of pages in all.
    start({"--max-memory", std::to_string(uint64_t{3} << 30)});
    ASSERT_TRUE(svc->wait_log(" taken over", 5000)) << svc->err();
    std::vector<uint8_t> flood = chan(CHAN_RESET, 0);
    for (int i = 0; i < 4000; ++i) {
        const auto r = chan(CHAN_MEM_HELD, uint64_t{1} << 30);
        flood.insert(flood.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(p.attach(flood));
    // Told of once.
    ASSERT_TRUE(svc->wait_log("reported memory held other than after reattaching: ignored", 10000))
        << svc->err().substr(0, 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_of(svc->err(), "reported memory held other than after reattaching"), 1u);

    // Another user's page, a message long enough to be gathered in memory
    // granted from the budgets, prints.
    const auto page = fixtures::encode_tiff(fixtures::pattern(400, 300, 3), 400, 300, 3, false);
    ASSERT_GT(page.size(), 256u * 1024);
    EXPECT_EQ(job_status_as(other, queue, page), 0) << svc->err().substr(0, 2000);
    printing::run("lpadmin -x " + queue);
}

// Sets of jobs left by ended client processes whose scheduler cannot be
// reached: bounded per user and by age, with few helpers and few lines.
TEST_F(Forgery, LeftoverCancelsAreBounded)
{
    // A scheduler that takes connections and never answers: each try of a
    // helper waits out the scheduler time-out.
    const std::string nowhere = "/tmp/zozerode-silent.sock";
    const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, nowhere.c_str());
    unlink(nowhere.c_str());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4096), 0);
    chmod(nowhere.c_str(), 0777);
    const long now = static_cast<long>(time(nullptr));
    // 33 sets of one user, the oldest left first; pids that no process has.
    for (int i = 0; i < 33; ++i)
        harness::write_file(RECORDS + "/client-" + std::to_string(3000000 + i),
                            "pid " + std::to_string(3000000 + i) + "\nstart 1\nuid " + std::to_string(user.uid) +
                                "\ngid " + std::to_string(user.gid) + "\nuser " + user.name + "\nserver " + nowhere +
                                "\nport 0\nleft " + std::to_string(now - 1000 + i) + "\njob " +
                                std::to_string(100 + i) + "\n");
    // Of another user: one a second past a day old, one just within it.
    for (const auto &[pid, age] : {std::pair{3100000, 86401L}, std::pair{3100001, 86390L}})
        harness::write_file(RECORDS + "/client-" + std::to_string(pid),
                            "pid " + std::to_string(pid) + "\nstart 1\nuid " + std::to_string(other.uid) +
                                "\ngid " + std::to_string(other.gid) + "\nuser " + other.name + "\nserver " +
                                nowhere + "\nport 0\nleft " + std::to_string(now - age) + "\njob 7\n");
    start({"--cups-timeout", "1"});
    // The bound: the oldest of the 33 given up, with its line, its record gone.
    EXPECT_TRUE(svc->wait_log("gave up cancelling jobs 100 left open by " + user.name + " (uid " +
                                  std::to_string(user.uid) + ") on " + nowhere +
                                  ": the user has 32 sets of jobs to cancel, the bound",
                              5000))
        << svc->err();
    EXPECT_FALSE(exists(RECORDS + "/client-3000000"));
    EXPECT_TRUE(exists(RECORDS + "/client-3000001"));
    EXPECT_TRUE(svc->wait_log("gave up cancelling jobs 7 left open by " + other.name, 5000));
    EXPECT_FALSE(exists(RECORDS + "/client-3100000"));
    EXPECT_EQ(count_of(svc->err(), "gave up cancelling"), 2u) << svc->err();

    // For 12 s: never more than 4 helpers at once, each try of a set two
    // seconds long (connect and answer time-outs); one line per set and try.
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (std::chrono::steady_clock::now() < until) {
        // Helpers at work: one that has ended and waits to be reaped is none.
        size_t working = 0;
        for (pid_t pid : harness::children(svc->pid())) {
            const std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
            working += !stat.empty() && stat.find(") Z ") == std::string::npos;
        }
        most = std::max(most, working);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(most, 4u);
    const std::string log = svc->err();
    const size_t lines = count_of(log, "unable to cancel jobs ");
    EXPECT_GE(lines, 16u) << log.substr(0, 6000);
    EXPECT_LE(lines, 4u * 7) << log.substr(0, 6000);
    EXPECT_LE(count_of(log, "unable to cancel jobs 101 "), 2u);
    EXPECT_TRUE(exists(RECORDS + "/client-3100001"));
    EXPECT_TRUE(exists(RECORDS + "/client-3000032"));
    close(silent);
    EXPECT_TRUE(exists(RECORDS + "/client-3100001"));
}

// A page refused because other pages hold the memory of all users fails
// as a job CUPS could not take now (status 8), not as a page too large.
TEST_F(Forgery, PageRefusedForOthersMemoryIsNoPageTooLarge)
{
    const std::string queue = "busyq" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    pretender p(user);
    ASSERT_TRUE(harness::eventually([&] { return start_of(p.pid) != 0; }, 2000));
    harness::write_file(RECORDS + "/client-" + std::to_string(p.pid), record_text(p.pid, start_of(p.pid), user));
    // 4 MiB for all; the reattached process holds 3 of them.
    start({"--max-memory", std::to_string(4u << 20)});
    ASSERT_TRUE(svc->wait_log(" taken over", 5000)) << svc->err();
    std::vector<uint8_t> held = chan(CHAN_RESET, 0);
    const auto r = chan(CHAN_MEM_HELD, 3u << 20);
    held.insert(held.end(), r.begin(), r.end());
    ASSERT_TRUE(p.attach(held));
    ASSERT_TRUE(svc->wait_log(" reattached", 5000));

    const auto page = fixtures::encode_tiff(fixtures::pattern(800, 600, 3), 800, 600, 3, false);
    ASSERT_GT(page.size(), 1u << 20);
    EXPECT_EQ(job_status_as(other, queue, page), STATUS_JOB_FAILED) << svc->err().substr(0, 3000);
    EXPECT_TRUE(svc->wait_log("the service's memory is held by other pages printing now", 5000)) << svc->err();
    EXPECT_TRUE(svc->wait_log("would pass the 4194304 of all: refused", 1000)) << svc->err();
    printing::run("lpadmin -x " + queue);
}

// zozerode-client with `args` and `env` settings; its exit status and
// standard error.
std::pair<int, std::string> run_client(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    int err[2];
    if (pipe(err) != 0)
        return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        const int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<std::string> a = {ZOZERODE_CLIENT_BIN};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &x : a)
            argv.push_back(x.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
    const std::string text = harness::read_to_end(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The service's name taken by a local user while no daemon runs.
TEST(Squat, ClientRefusesAFakeServiceAndTheDaemonNamesItsHolder)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a squatter as nobody";
    int ready[2], told[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(told), 0);
    const pid_t squatter = harness::as_user({"nobody", "", 65534, 65534}, [&] {
        const int l = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, "zevi25005", 9);
        if (bind(l, reinterpret_cast<sockaddr *>(&a), 12) != 0 || listen(l, 8) != 0)
            return 1;
        char r = 'r';
        (void)!write(ready[1], &r, 1);
        // What each connection sends within 3 s, added up.
        for (uint32_t got = 0;;) {
            const int c = accept(l, nullptr, nullptr);
            if (c < 0)
                return 2;
            char buf[4096];
            pollfd p{c, POLLIN, 0};
            for (ssize_t n; poll(&p, 1, 3000) == 1 && (n = read(c, buf, sizeof buf)) > 0;)
                got += static_cast<uint32_t>(n);
            close(c);
            (void)!write(told[1], &got, sizeof got);
        }
    });
    close(ready[1]);
    close(told[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);

    auto [status, err] = run_client({"printers"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("the service's socket is held by process " + std::to_string(squatter) +
                       " of uid 65534, not by the service (uid 0): nothing sent"),
              std::string::npos)
        << err;
    uint32_t got = 99;
    ASSERT_EQ(read(told[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got, 0u) << "bytes sent to the squatter";
    // The setting for a service run as another user: the check holds for
    // that user instead, and this one passes it.
    std::tie(status, err) = run_client({"printers"}, {"ZOZERODE_SERVICE_USER=nobody"});
    EXPECT_EQ(err.find("held by process"), std::string::npos) << err;

    auto svc = service::start({"-D"}, {}, false);
    EXPECT_EQ(svc.wait_exit(5000), 1);
    EXPECT_NE(svc.err().find("unable to bind server socket -98: Address already in use: @zevi25005 is held by "
                             "process " +
                             std::to_string(squatter) + " (uid 65534)"),
              std::string::npos)
        << svc.err();
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
}

// Under the service manager the sockets are its own: the daemon takes them
// and binds nothing, and a restart leaves no moment without a listener.
TEST(Squat, ServiceManagerSocketsLeaveNoGap)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for the runtime folder";
    ASSERT_TRUE(printing::bind_image_libraries());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, "zevi25005", 9);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), 12), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    mkdir(RECORDS.c_str(), 0711);
    const auto e = channel_address();
    ASSERT_TRUE(e);
    unlink(e->addr.sun_path);
    const int channel = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(channel, reinterpret_cast<const sockaddr *>(&e->addr), e->length), 0);
    ASSERT_EQ(chmod(e->addr.sun_path, 0666), 0);
    ASSERT_EQ(listen(channel, 64), 0);
    const std::vector<std::string> manager = {
        "bash", "-c",
        "exec 3<&" + std::to_string(listener) + " 4<&" + std::to_string(channel) +
            "; LISTEN_PID=$$ LISTEN_FDS=2 LISTEN_FDNAMES=a:b exec \"$@\"",
        "bash"};
    std::optional<service> svc(service::start({"-D", "-v", "info"}, manager, false));
    ASSERT_TRUE(svc->wait_log("listening on @zevi25005, held by the service manager", 5000)) << svc->err();
    ASSERT_TRUE(svc->wait_log("started:", 5000));
    // One listener of the name: the manager's.
    EXPECT_EQ(count_of(harness::read_file("/proc/net/unix"), "@zevi25005"), 1u);
    auto first = connection::open();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->handshake(), 0);

    svc->signal(SIGTERM);
    ASSERT_TRUE(svc->wait_exit(5000));
    svc.reset();
    // Between the two daemons the name still listens: a connect waits in
    // its queue and is served by the next.
    auto waiting = connection::open();
    ASSERT_TRUE(waiting) << std::strerror(errno);
    svc.emplace(service::start({"-D", "-v", "info"}, manager, false));
    EXPECT_EQ(waiting->handshake(), 0) << svc->err();
    // The session of the first daemon reattaches to the next on the
    // manager's reattach socket.
    EXPECT_TRUE(svc->wait_log(" reattached", 15000)) << svc->err();
    ASSERT_TRUE(first->printer_list());
    close(listener);
    close(channel);
}

// The endpoint client processes reattach to is one that no user can make
// first, take away or look behind.
TEST(Squat, ReattachEndpointIsRootsAlone)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run as nobody";
    auto svc = service::start({"-D"});
    const auto e = channel_address();
    ASSERT_TRUE(e);
    struct stat st {};
    ASSERT_EQ(lstat(e->addr.sun_path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(lstat(RECORDS.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    const std::string path = e->addr.sun_path;
    const pid_t pid = harness::as_user({"nobody", "", 65534, 65534}, [&] {
        if (unlink(path.c_str()) == 0 || errno != EACCES)
            return 1;
        const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un other{};
        other.sun_family = AF_UNIX;
        std::snprintf(other.sun_path, sizeof other.sun_path, "%s/children2", RECORDS.c_str());
        if (bind(s, reinterpret_cast<const sockaddr *>(&e->addr), e->length) == 0 ||
            bind(s, reinterpret_cast<const sockaddr *>(&other), sizeof other) == 0 || errno != EACCES)
            return 2;
        if (opendir(RECORDS.c_str()) != nullptr)
            return 3;
        return 0;
    });
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two instances on one machine, the second in a network namespace of its
// own: the running one's records folder is its alone.
TEST(Instances, EachHoldsItsOwnRecords)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for the runtime folder";
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string queue = "instq" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    auto first = service::start({"-D", "-v", "debug"});
    auto [c, id] = printing::ready_on(queue);
    ASSERT_TRUE(c.start_doc(1, id, {}));
    ASSERT_TRUE(c.page(1, fixtures::encode_jpeg(fixtures::pattern(21, 9, 3), 21, 9, 3)));
    ASSERT_TRUE(harness::eventually([&] { return !printing::jobs_of(queue).empty(); }, 5000));
    const int job = printing::jobs_of(queue).back().id;
    const auto kids = harness::children(first.pid());
    ASSERT_EQ(kids.size(), 1u);
    const std::string record = RECORDS + "/client-" + std::to_string(kids[0]);
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(record).find("job " + std::to_string(job) + "\n") != std::string::npos; },
        5000));

    // The second as under a unit of its own: a network namespace and an
    // instance lock of its own (the unit's lock is in its private /tmp).
    const std::vector<std::string> own = {
        "unshare", "-nm", "--propagation", "private", "sh", "-c",
        "install -m 600 /dev/null /tmp/zozerode-lock2 && mount --bind /tmp/zozerode-lock2 /tmp/zozerode.lock && "
        "exec \"$@\"",
        "sh"};
    auto second = service::start({"-D", "-v", "debug"}, own, false);
    ASSERT_TRUE(second.wait_log("started:", 5000)) << second.err();
    EXPECT_NE(second.err().find("the records folder " + RECORDS + " is another running instance's"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("taken over"), std::string::npos) << second.err();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(5000), 0);
    // The first instance's session, its job and its record are as they were.
    EXPECT_TRUE(exists(record));
    EXPECT_TRUE(exists(RECORDS + "/children"));
    EXPECT_LT(printing::jobs_of(queue).back().state, IPP_JSTATE_CANCELED) << first.err();
    ASSERT_TRUE(c.end_doc(1, 1));
    EXPECT_EQ(c.wait_completed(1, 20000), STATUS_OK) << first.err();

    // Once the first has ended (its client process too), the folder is the
    // next instance's.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(5000), 0);
    c = connection::adopt(-1);
    ASSERT_TRUE(harness::eventually([&] { return kill(kids[0], 0) != 0; }, 5000));
    auto third = service::start({"-D", "-v", "debug"});
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait_exit(5000), 0);
    EXPECT_EQ(third.err().find("another running instance's"), std::string::npos) << third.err();
    printing::run("lpadmin -x " + queue);
}

} // namespace
