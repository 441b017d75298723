// Sessions start from the daemon's one reading of the printers: what they
// are offered is what a scan of their own would give them, for users with
// options of their own too, also when queues changed after the reading.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"
#include "windows.h"

#include <cups/cups.h>

#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <dirent.h>
#include <signal.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {

// The test's own scheduler lives here. The daemon, lpadmin and this process's CUPS calls must all
// name the same socket, or changes would go to one scheduler and be looked for in another.
const std::string DIR_ = "/tmp/cups-shared";
const std::string CUPS_ENV = "CUPS_SERVER=" + DIR_ + "/cups.sock";
// Ends in a space because the tests append lpadmin's arguments directly.
const std::string LPADMIN = "CUPS_SERVER=" + DIR_ + "/cups.sock CUPS_SERVERROOT=" + DIR_ + " lpadmin ";

// One printer of a list, in a form that compares whole records.
std::string describe(const zclient::printer &p)
{
    // Capability bytes are written as numbers, so a raw newline among them cannot break the one
    // line per printer that list_as splits on. Printer 2, the default "generic" with bytes 1 and
    // 2, gives "2 generic * caps 1,2,".
    std::string s = std::to_string(p.id) + " " + p.name + (p.is_default ? " *" : "") + " caps ";
    for (uint8_t b : p.caps)
        s += std::to_string(b) + ",";
    return s;
}

// The printer list a session of `user` is offered (a handshake, then the
// list), read in a process of that user's; empty when there was none.
std::vector<std::string> list_as(const harness::test_user &user)
{
    // The list is read in a child process running as the user, so it comes back as text through
    // this pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = harness::as_user(user, [&] {
        close(fds[0]);
        auto c = connection::open();
        if (!c || c->handshake() != 0)
            return 1;
        auto list = c->printer_list();
        if (!list)
            return 2;
        std::string out;
        for (const auto &p : *list)
            out += describe(p) + "\n";
        // A short write exits with 3, so a list cut off in the middle is dropped by the parent and
        // not compared as if whole.
        return write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
    });
    // The parent's copy of the write end has to go first: while it is open the pipe never reports
    // its end, even after the child has exited.
    close(fds[1]);
    // Reading comes before waitpid because a child with more text than the pipe holds blocks in
    // write until someone reads.
    const std::string text = harness::read_to_end(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::vector<std::string> lines;
    // Lines are kept without their newline, and nothing after the last newline is taken.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The tests measure what the daemon did by counting phrases in its log. The search resumes one
// character after each hit, so overlapping occurrences would count too.
size_t count_of(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
        ++n;
    return n;
}

// Reduces describe's lines to name and default mark, leaving out identifiers and capabilities: "2
// generic * caps 1,2," becomes "generic *". Names end at the first space.
std::vector<std::string> names_of(const std::vector<std::string> &list)
{
    std::vector<std::string> names;
    static const std::regex re("^[0-9]+ ([^ ]+)( \\*)?");
    for (const auto &line : list) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            names.push_back(m[1].str() + (m[2].matched ? " *" : ""));
    }
    return names;
}

class SharedReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to serve other users";
        ASSERT_TRUE(cups.started());
        plain = harness::make_user("zozerode-plain");
        tailored = harness::make_user("zozerode-tailored");
        // Options of the user's own: another default, an instance of
        // theirs, and an option over a queue's own.
        harness::write_file(tailored.home + "/.cups/lpoptions",
                            "Default colorlaser\n"
                            "Dest generic/fine sides=two-sided-long-edge\n"
                            "Dest rawq copies=2 sides=two-sided-long-edge\n",
                            tailored.name);
        harness::write_file(plain.home + "/.cups/lpoptions", "", plain.name);
    }
    void TearDown() override { stop(); }
    void start(std::vector<std::string> args = {}, std::vector<std::string> env = {})
    {
        stop();
        args.insert(args.begin(), {"-D", "-v", "debug"});
        env.insert(env.begin(), {"env", CUPS_ENV, "CUPS_SERVERROOT=" + DIR_});
        svc.emplace(service::start(args, env));
    }
    void stop()
    {
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
            svc.reset();
        }
    }
    // Waits for the daemon to hold a reading newer than the `seen`th.
    bool reading_after(size_t seen)
    {
        return harness::eventually([&] { return count_of(svc->err(), "destinations, ") > seen; },
                                   15000);
    }
    size_t sessions_from_reading() const
    {
        return count_of(svc->err(), "printers from the shared reading");
    }
    harness::extra_cups cups{DIR_, ""};
    harness::test_user plain, tailored;
    std::optional<service> svc;
};

TEST_F(SharedReading, SessionsGetWhatTheirOwnScanGives)
{
    // The lists from sessions that scan for themselves come first and serve as the reference for
    // the shared reading.
    start({"--own-scans"});
    const auto own_plain = list_as(plain);
    const auto own_tailored = list_as(tailored);
    // Failed sessions also give empty lists, and two of those would compare equal, so the
    // reference must hold printers.
    ASSERT_FALSE(own_plain.empty()) << svc->err();
    ASSERT_FALSE(own_tailored.empty()) << svc->err();
    // The instance from the system's options, and the tailored user's own.
    EXPECT_EQ(names_of(own_plain),
              (std::vector<std::string>{"colorlaser", "generic *", "generic/draft", "rawq"}));
    EXPECT_EQ(names_of(own_tailored), (std::vector<std::string>{"colorlaser *", "generic",
                                                                "generic/draft", "generic/fine",
                                                                "rawq"}));
    EXPECT_EQ(count_of(svc->err(), "destinations, "), 0u) << "--own-scans ran a reader";

    start();
    ASSERT_TRUE(reading_after(0)) << svc->err();
    EXPECT_EQ(list_as(plain), own_plain);
    EXPECT_EQ(list_as(tailored), own_tailored);
    // Two sessions have run against this daemon, one for each list_as call above.
    EXPECT_EQ(sessions_from_reading(), 2u) << svc->err();
    // The reader vouched for the reading: no session asked for the queues.
    EXPECT_EQ(count_of(svc->err(), " is current\n"), 2u) << svc->err();
}

// A session of `user` held open in a process of that user's, which
// writes every notice it is told, one line each, once `done` is closed.
struct watching_session {
    pid_t pid = -1;
    int ready = -1, done = -1, notices = -1;
    explicit watching_session(const harness::test_user &user)
    {
        int r[2], d[2], n[2];
        if (pipe(r) != 0 || pipe(d) != 0 || pipe(n) != 0)
            return;
        pid = harness::as_user(user, [&] {
            // Nothing of the other sessions' pipes is kept open here.
            if (dup2(r[1], 100) != 100 || dup2(d[0], 101) != 101 || dup2(n[1], 102) != 102)
                return 4;
            close_range(3, 99, 0);
            close_range(103, ~0U, 0);
            r[1] = 100, d[0] = 101, n[1] = 102;
            auto c = connection::open();
            if (!c || c->handshake() != 0 || !c->printer_list())
                return 1;
            (void)!write(r[1], "k", 1);
            std::string out;
            pollfd p{d[0], POLLIN, 0};
            while (poll(&p, 1, 0) == 0) {
                auto m = c->read(100);
                if (!m)
                    continue;
                if (m->header.cmd == CMD_PRINTER_PLUGGED) {
                    size_t used = 0;
                    auto rec = zclient::parse_printer_info(m->payload, used);
                    out += rec ? "plugged " + describe(*rec) + "\n" : "plugged ?\n";
                } else if (m->header.cmd == CMD_PRINTER_UNPLUGGED && m->payload.size() == 4) {
                    out += "unplugged " + std::to_string(get_u32(m->payload.data())) + "\n";
                } else {
                    out += "other " + std::to_string(m->header.cmd) + "\n";
                }
            }
            return write(n[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
        });
        close(r[1]), close(d[0]), close(n[1]);
        ready = r[0], done = d[1], notices = n[0];
    }
    bool wait_ready()
    {
        char k = 0;
        return read(ready, &k, 1) == 1 && k == 'k';
    }
    std::string finish()
    {
        close(done);
        std::string text = harness::read_to_end(notices);
        close(ready);
        waitpid(pid, nullptr, 0);
        return text;
    }
};

// Queues added, changed, made the default and removed in the scheduler:
// each session, from the reader's readings, is told exactly what its own
// rescans tell it, in the same order, with its user's options applied.
TEST_F(SharedReading, ChangesAreToldAsTheSessionsOwnRescansTellThem)
{
    const std::vector<std::string> changes = {
        "-p shared-new -E -v file:///dev/null -m drv:///sample.drv/generic.ppd",
        "-p shared-new -o PageSize=A4",
        "-d shared-new",
        "-d generic",
        "-x shared-new",
    };
    // Device events reach the stand-in's monitors (the reader's, or each
    // session's of its own).
    const std::string udev = "/tmp/udev-shared-" + std::to_string(getpid());
    // Sessions make theirs as their users, the reader as its own.
    (void)!std::system(("rm -rf " + udev + " && mkdir -p " + udev + " && chmod 0777 " + udev).c_str());
    auto hotplug = [&] {
        DIR *d = opendir(udev.c_str());
        if (!d)
            return 0;
        int sent = 0;
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, "monitor-", 8) != 0)
                continue;
            const std::string path = udev + "/" + e->d_name;
            sockaddr_un addr{};
            if (path.size() >= sizeof addr.sun_path)
                continue;
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            const char event[] = "add@/devices/usb1/1-1";
            sent += sendto(fd, event, sizeof event, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ==
                    static_cast<ssize_t>(sizeof event);
            close(fd);
        }
        closedir(d);
        return sent;
    };
    std::map<std::string, std::string> told[2];
    for (int shared = 0; shared < 2; ++shared) {
        SCOPED_TRACE(shared ? "from the readings" : "own rescans");
        start(shared ? std::vector<std::string>{} : std::vector<std::string>{"--own-scans"},
              {std::string("LD_LIBRARY_PATH=") + UDEV_STANDIN_DIR, "ZOZERODE_UDEV_STANDIN_DIR=" + udev});
        if (shared) {
            ASSERT_TRUE(reading_after(0)) << svc->err();
        }
        watching_session a(plain), b(tailored);
        ASSERT_TRUE(a.wait_ready()) << svc->err();
        ASSERT_TRUE(b.wait_ready()) << svc->err();
        for (const auto &change : changes) {
            ASSERT_EQ(run(LPADMIN + change), 0) << change;
            // Time for the events' poll (2 s) and the rescan after them.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        }
        // A queue added, and a device event at once: the printers are read
        // again for it.
        ASSERT_EQ(run(LPADMIN + "-p shared-hot -E -v file:///dev/null"), 0);
        ASSERT_GE(hotplug(), 1) << "no device monitor";
        ASSERT_TRUE(harness::eventually([&] { return svc->err().find("rescan devices") != std::string::npos; },
                                        5000))
            << svc->err();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(run(LPADMIN + "-x shared-hot"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        told[shared][plain.name] = a.finish();
        told[shared][tailored.name] = b.finish();
        if (shared) {
            EXPECT_EQ(count_of(harness::without_reader(svc->err()), "devs_subscribe: subscription"), 0u)
                << svc->err();
        }
    }
    for (const auto &user : {plain.name, tailored.name}) {
        SCOPED_TRACE(user);
        EXPECT_NE(told[0][user].find("plugged"), std::string::npos) << told[0][user];
        EXPECT_NE(told[0][user].find(" shared-hot "), std::string::npos) << told[0][user];
        EXPECT_EQ(told[1][user], told[0][user]);
    }
    (void)!std::system(("rm -rf " + udev).c_str());
}

// A session that scanned for itself (a queue was added just before it
// came) watches its printers itself: the readings that follow tell it
// nothing, and its printers keep their ids.
TEST_F(SharedReading, ReadingsAfterAnOwnScanTellNothingNew)
{
    start();
    ASSERT_TRUE(reading_after(0)) << svc->err();
    const size_t readings = count_of(svc->err(), "destinations, ");
    ASSERT_EQ(run(LPADMIN + "-p shared-late -E -v file:///dev/null"), 0);
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    ASSERT_TRUE(list);
    ASSERT_TRUE(reading_after(readings)) << svc->err();
    EXPECT_FALSE(c->read(3000)) << svc->err();
    uint32_t rawq = 0;
    for (const auto &p : *list)
        if (p.name == "rawq")
            rawq = p.id;
    ASSERT_NE(rawq, 0u);
    ASSERT_TRUE(printing::bind_image_libraries());
    ASSERT_TRUE(c->start_doc(1, rawq, {}));
    ASSERT_TRUE(c->page(1, fixtures::encode_jpeg(fixtures::pattern(9, 7, 3), 9, 7, 3)));
    ASSERT_TRUE(c->end_doc(1, 1));
    EXPECT_EQ(c->wait_completed(1, 20000), STATUS_OK) << svc->err();
    run(LPADMIN + "-x shared-late");
}

// What one session of root's is told of every printer's surface, and the
// options CUPS records for one job of its on colorlaser.
struct served {
    std::vector<std::string> list;
    std::vector<std::string> surfaces;
    std::map<std::string, std::string> job;
    bool operator==(const served &) const = default;
};

// On a failure it returns what it has gathered so far. Two runs failing alike would compare equal,
// so the caller checks the surfaces and the job's media before comparing.
served serve_once()
{
    served out;
    auto c = connection::open();
    if (!c || c->handshake() != 0)
        return out;
    auto list = c->printer_list();
    if (!list)
        return out;
    // Stays 0 when no printer has that name, and the job is then not started.
    uint32_t colorlaser = 0;
    for (const auto &p : *list)
        out.list.push_back(describe(p));
    for (const auto &p : *list) {
        if (p.name == "colorlaser")
            colorlaser = p.id;
        for (uint16_t paper : {9, 1, 8}) {
            zclient::surface_query q;
            q.printer_id = p.id;
            q.fields = JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION | JS_ORIENTATION;
            q.paper_size = paper;
            q.x_resolution = q.y_resolution = 300;
            q.orientation = 2;
            // Starts at -1 and goes into the text even when no surface comes back, so refused
            // queries are compared between the two runs as well.
            int8_t status = -1;
            auto r = c->query_surface(q, status);
            std::string text = p.name + " " + std::to_string(paper) + " status " + std::to_string(status);
            if (r)
                for (uint32_t v : {r->phys_width_mm, r->phys_height_mm, r->printable_width,
                                   r->printable_height, r->x_dpi, r->y_dpi, r->phys_width,
                                   r->phys_height, r->offset_x, r->offset_y, r->scale_x, r->scale_y,
                                   r->bits_per_pixel})
                    text += " " + std::to_string(v);
            out.surfaces.push_back(text);
        }
    }
    zclient::job_settings s;
    s.fields = JS_COPIES | JS_PAPER_SIZE | JS_X_RESOLUTION | JS_Y_RESOLUTION | JS_COLLATE;
    s.copies = 2;
    s.paper_size = 9; // A4
    s.x_resolution = s.y_resolution = 600;
    s.duplex = 2;
    s.collate = 1;
    s.color = 2;
    const auto page = fixtures::encode_jpeg(fixtures::pattern(16, 8, 3), 16, 8, 3);
    // The steps run in this order and the first failure skips the rest, leaving the job's options
    // empty. Waiting for completion comes last, so the scheduler is asked about a job that is
    // already done.
    if (!colorlaser || !c->start_doc(1, colorlaser, s) || !c->page(1, page) || !c->end_doc(1, 1) ||
        c->wait_completed(1, 20000) != STATUS_OK)
        return out;
    // Points this process's CUPS calls at the test's scheduler for the job lookup; the null below
    // puts the default server back for later tests.
    cupsSetServer((DIR_ + "/cups.sock").c_str());
    const auto jobs = jobs_of("colorlaser");
    if (!jobs.empty())
        for (const auto &[name, value] : job_attributes(jobs.back().id))
            if (name == "copies" || name == "media" || name == "sides" || name == "collate" ||
                name == "print-color-mode" || name == "printer-resolution" ||
                name == "orientation-requested" || name == "media-source")
                out.job[name] = value;
    cupsSetServer(nullptr);
    return out;
}

TEST_F(SharedReading, JobsAndSurfacesAreTheSameEitherWay)
{
    ASSERT_TRUE(bind_image_libraries());
    start();
    ASSERT_TRUE(reading_after(0)) << svc->err();
    const served shared = serve_once();
    EXPECT_EQ(sessions_from_reading(), 1u) << svc->err();
    // Four printers, colorlaser, generic, generic/draft and rawq, times three paper sizes.
    ASSERT_EQ(shared.surfaces.size(), 12u) << svc->err();
    ASSERT_EQ(shared.job.count("media"), 1u) << svc->err();
    EXPECT_EQ(shared.job.at("media"), "iso_a4_210x297mm");
    EXPECT_EQ(shared.job.at("copies"), "2");
    // The next start replaces the daemon and its log, so this one is saved for the failure
    // message.
    const std::string shared_log = svc->err();
    start({"--own-scans"});
    const served own = serve_once();
    EXPECT_EQ(shared.list, own.list);
    EXPECT_EQ(shared.surfaces, own.surfaces) << shared_log << "\n----\n" << svc->err();
    EXPECT_EQ(shared.job, own.job);
}

// The reader runs as an account of its own: no process of another
// service's account (nobody's here) may signal it or attach to it, and
// what it hands the daemon goes to every session.
TEST_F(SharedReading, ReaderIsItsOwnAndKeepsOthersOff)
{
    harness::make_reader_account();
    const passwd *pw = getpwnam("zozerode-reader");
    ASSERT_NE(pw, nullptr);
    const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    start();
    ASSERT_TRUE(reading_after(0)) << svc->err();
    const auto reader = harness::reader_of(svc->pid());
    ASSERT_TRUE(reader);
    EXPECT_EQ(harness::status_field(*reader, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(harness::status_field(*reader, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(harness::status_field(*reader, "Groups"), "");
    const harness::test_user nobody{"nobody", "/nonexistent", 65534, 65534};
    struct attempt {
        const char *what;
        int (*try_it)(pid_t);
    };
    const attempt attempts[] = {
        {"attach", [](pid_t p) { return static_cast<int>(ptrace(PTRACE_ATTACH, p, nullptr, nullptr)); }},
        {"stop", [](pid_t p) { return kill(p, SIGSTOP); }},
        {"end", [](pid_t p) { return kill(p, SIGKILL); }},
        {"probe", [](pid_t p) { return kill(p, 0); }},
    };
    for (const auto &a : attempts) {
        const pid_t tried = harness::as_user(nobody, [&] {
            return a.try_it(*reader) == -1 && errno == EPERM ? 0 : 1;
        });
        int status = -1;
        waitpid(tried, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could " << a.what << " the reader";
    }
    EXPECT_EQ(harness::reader_of(svc->pid()), reader);
    EXPECT_EQ(harness::status_field(*reader, "State").substr(0, 1), "S");
}

TEST_F(SharedReading, ChangeJustBeforeASessionIsSeen)
{
    start();
    ASSERT_TRUE(reading_after(0)) << svc->err();
    const auto before = list_as(plain);
    ASSERT_EQ(names_of(before), (std::vector<std::string>{"colorlaser", "generic *", "generic/draft",
                                                          "rawq"}));
    // Before the reader's next look at the printer events.
    ASSERT_EQ(run(LPADMIN + "-p early -E -v file:///dev/null"), 0);
    // Nothing waits between adding the queue and opening the session, so the reading the daemon
    // holds may still lack "early"; the session has to offer it all the same.
    EXPECT_EQ(names_of(list_as(plain)), (std::vector<std::string>{"colorlaser", "early", "generic *",
                                                                  "generic/draft", "rawq"}))
        << svc->err();
}

TEST_F(SharedReading, ChangesAfterTheReadingAreNotMissed)
{
    start();
    ASSERT_TRUE(reading_after(0)) << svc->err();
    const auto before = list_as(plain);
    ASSERT_EQ(sessions_from_reading(), 1u) << svc->err();
    // The reader sees nothing more, nor answers: the daemon's reading is
    // left behind, and sessions check the queues themselves.
    const auto reader = harness::reader_of(svc->pid());
    ASSERT_TRUE(reader);
    ASSERT_EQ(kill(*reader, SIGSTOP), 0);
    // Known to be stopped, it is not waited for: sessions are told at once
    // that no reading is known to be current.
    ASSERT_TRUE(svc->wait_log("the printer reader is stopped", 5000)) << svc->err();
    const size_t readings = count_of(svc->err(), "destinations, ");
    ASSERT_EQ(run(LPADMIN + "-p late -E -v file:///dev/null"), 0);
    ASSERT_EQ(run(LPADMIN + "-x rawq"), 0);
    ASSERT_EQ(run(LPADMIN + "-p colorlaser -o PageSize=Legal"), 0);
    const auto after = list_as(plain);
    EXPECT_EQ(sessions_from_reading(), 1u) << "a stale reading was taken";
    EXPECT_EQ(names_of(after), (std::vector<std::string>{"colorlaser", "generic *", "generic/draft",
                                                         "late"}));
    ASSERT_FALSE(before.empty());
    EXPECT_NE(after[0], before[0]) << "colorlaser's new default paper";
    EXPECT_EQ(count_of(svc->err(), "not known to be current (no answer)"), 0u) << svc->err();
    EXPECT_GE(count_of(svc->err(), "not known to be current (none is)"), 1u) << svc->err();

    // Once the reader goes on, sessions start from its new reading again
    // and are offered the same.
    ASSERT_EQ(kill(*reader, SIGCONT), 0);
    ASSERT_TRUE(reading_after(readings)) << svc->err();
    ASSERT_TRUE(harness::eventually(
        [&] { return list_as(plain) == after && sessions_from_reading() >= 2; }, 10000))
        << svc->err();
}

TEST_F(SharedReading, OfferedPrintersFollowTheSetting)
{
    struct offer_case {
        std::string setting;
        std::vector<std::string> plain, tailored;
    };
    // Patterns select from the user's own list and keep its order. With "generic*" the tailored
    // user's generic has no star, because their default, colorlaser, is not offered. A group's
    // rule replaces the general one: with "@zozerode-tailored=rawq;generic*" tailored gets rawq
    // and plain the generic queues. With no general rule, users outside the group are offered
    // nothing.
    const offer_case cases[] = {
        {"default", {"generic *"}, {"colorlaser *"}},
        {"generic*", {"generic *", "generic/draft"}, {"generic", "generic/draft", "generic/fine"}},
        {"rawq,*/draft", {"generic/draft", "rawq"}, {"generic/draft", "rawq"}},
        {"nosuch", {}, {}},
        // By group: each user's own group, as the kernel tells the daemon.
        {"@zozerode-tailored=rawq;generic*", {"generic *", "generic/draft"}, {"rawq"}},
        {"@zozerode-tailored=default;@zozerode-plain=colorlaser", {"colorlaser"}, {"colorlaser *"}},
        {"@zozerode-tailored=all", {}, {"colorlaser *", "generic", "generic/draft", "generic/fine", "rawq"}},
    };
    for (const auto &c : cases) {
        // The setting is given at start, so each case needs a daemon of its own.
        start({"--printers", c.setting});
        ASSERT_TRUE(reading_after(0)) << svc->err();
        const auto p = list_as(plain), t = list_as(tailored);
        EXPECT_EQ(names_of(p), c.plain) << c.setting;
        EXPECT_EQ(names_of(t), c.tailored) << c.setting;
    }
}

// Which printers are offered is decided on the queue: an instance or a
// default that a user's options file names is offered only with its queue.
TEST_F(SharedReading, UsersOptionsReachNoHiddenQueue)
{
    const harness::test_user sneaky = harness::make_user("zozerode-sneaky");
    harness::write_file(sneaky.home + "/.cups/lpoptions",
                        "Dest rawq/x-lab copies=2\nDest colorlaser/lab\nDefault generic/y-lab\n", sneaky.name);
    struct offer_case {
        std::string setting;
        std::vector<std::string> sneaky;
    };
    const offer_case cases[] = {
        {"*-lab", {}},
        {"*lab", {}},
        {"@zozerode-sneaky=*-lab;all", {}},
        {"rawq,*-lab", {"rawq", "rawq/x-lab"}},
        {"*/*-lab", {"generic/y-lab *", "rawq/x-lab"}},
        {"rawq/x-*", {"rawq/x-lab"}},
        {"default", {"generic/y-lab *"}},
    };
    for (const auto &c : cases) {
        start({"--printers", c.setting});
        ASSERT_TRUE(reading_after(0)) << svc->err();
        EXPECT_EQ(names_of(list_as(sneaky)), c.sneaky) << c.setting;
    }
    // Nothing of a hidden queue is printable: the one id of a session that
    // is offered nothing names no printer.
    start({"--printers", "*-lab"});
    ASSERT_TRUE(reading_after(0)) << svc->err();
    const pid_t pid = harness::as_user(sneaky, [] {
        auto c = connection::open();
        if (!c || c->handshake() != 0)
            return 1;
        for (uint32_t id = 1; id <= 8; ++id) {
            if (!c->start_doc(id, id, {}))
                return 2;
            const auto done = c->wait_completed(id, 5000);
            if (!done || *done != STATUS_NO_PRINTER)
                return 3;
        }
        return 0;
    });
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << svc->err();
}

TEST_F(SharedReading, NoticesFollowTheSetting)
{
    // None of the scheduler's queues match, so the list starts empty and a later notice must come
    // from a queue added here.
    start({"--printers", "office-*"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    // The queue that is not offered is added first, so a wrong notice of it would likely arrive
    // ahead of office-1's and fail the name check; the silent wait at the end catches a later one.
    ASSERT_EQ(run(LPADMIN + "-p lab-1 -E -v file:///dev/null"), 0);
    ASSERT_EQ(run(LPADMIN + "-p office-1 -E -v file:///dev/null"), 0);
    auto m = c->read(5000);
    ASSERT_TRUE(m) << svc->err();
    EXPECT_EQ(m->header.cmd, CMD_PRINTER_PLUGGED);
    size_t used = 0;
    auto record = zclient::parse_printer_info(m->payload, used);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "office-1");
    EXPECT_FALSE(c->read(1500)) << "a notice of a printer not offered";
}

// Offered only the default, a session is told when the default moves (the
// system's options name another, and a change of that queue has its
// printers read again): the new default comes, the old one, no longer
// offered, goes.
TEST_F(SharedReading, OfferOfTheDefaultFollowsIt)
{
    const std::string options = DIR_ + "/lpoptions";
    const std::string before = harness::read_file(options);
    ASSERT_EQ(before.rfind("Default generic\n", 0), 0u) << before;
    // The system's options as they were for the tests after this one,
    // however this one ends.
    struct restore {
        const std::string &path, &text;
        ~restore() { harness::write_file(path, text); }
    } restored{options, before};
    start({"--printers", "default"});
    ASSERT_TRUE(reading_after(0)) << svc->err();
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "generic");
    uint32_t told_id = (*list)[0].id;
    for (const std::string next : {"rawq", "generic"}) {
        SCOPED_TRACE(next);
        harness::write_file(options, "Default " + next + "\n" + before.substr(before.find('\n') + 1));
        ASSERT_EQ(run(LPADMIN + "-p " + next + " -D default-now"), 0);
        std::string plugged;
        uint32_t unplugged = 0, plugged_id = 0;
        for (int i = 0; i < 2; ++i) {
            auto m = c->read(5000);
            ASSERT_TRUE(m) << svc->err();
            if (m->header.cmd == CMD_PRINTER_PLUGGED) {
                size_t used = 0;
                auto record = zclient::parse_printer_info(m->payload, used);
                ASSERT_TRUE(record);
                plugged = record->name;
                plugged_id = record->id;
                EXPECT_TRUE(record->is_default);
            } else {
                ASSERT_EQ(m->header.cmd, CMD_PRINTER_UNPLUGGED);
                ASSERT_EQ(m->payload.size(), 4u);
                unplugged = get_u32(m->payload.data());
            }
        }
        EXPECT_EQ(plugged, next);
        EXPECT_EQ(unplugged, told_id) << "the old default, no longer offered, is still told";
        told_id = plugged_id;
        EXPECT_FALSE(c->read(1000));
    }
}

TEST_F(SharedReading, BadSettingIsRefused)
{
    struct bad_case {
        const char *setting, *why;
    } const cases[] = {
        {"", "an empty queue name or pattern"},
        {",", "an empty queue name or pattern"},
        {"office,", "an empty queue name or pattern"},
        {",office", "an empty queue name or pattern"},
        {"all;", "an empty queue name or pattern"},
        {"@zozerode-plain=", "an empty queue name or pattern"},
        {"@=all", "a group rule is @GROUP=WHICH"},
        {"@zozerode-plain", "a group rule is @GROUP=WHICH"},
        {"@zozerode-no-such-group=all", "no group 'zozerode-no-such-group'"},
    };
    for (const auto &c : cases) {
        auto s = service::start({"-D", "--printers", c.setting}, {}, false);
        EXPECT_EQ(s.wait_exit(5000), 1) << c.setting;
        // The line says why, then where the options are: not all of them.
        EXPECT_EQ(s.err(), std::string("--printers ") + c.setting + ": " + c.why + "\nTry '" + ZOZERODE_BIN +
                               " --help' for the options.\n");
    }
}

} // namespace
