// Printer hotplug: device events through a stand-in libudev lead to one
// deferred rescan, whose changes reach every ready client.
#include "client.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <dirent.h>
#include <regex>
#include <string>
#include <thread>

using harness::service;
using zclient::connection;

namespace {

int run(const std::string &command)
{
    // The result is the raw wait status of the shell, so callers compare it with 0 only.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Monitor sockets the stand-in made, one per client process.
std::vector<std::string> monitors(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "monitor-", 8) == 0)
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

// One device event: a datagram to a monitor.
bool send_event(const std::string &monitor)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor.c_str());
    // The terminating NUL is part of the datagram, since sizeof counts it in both the send and the
    // comparison. sendto fails, and the result is false, when no socket is bound at the path.
    const char event[] = "add@/devices/usb1/1-1";
    bool ok = sendto(fd, event, sizeof event, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ==
              static_cast<ssize_t>(sizeof event);
    close(fd);
    return ok;
}

// Milliseconds since the epoch of a log line's "%D" time.
std::vector<double> rescan_times(const std::string &log)
{
    std::vector<double> out;
    // The seven groups are the date, the time and the milliseconds. The closing newline keeps a
    // half-written line out.
    static const std::regex re(
        "D: ([0-9]{4})\\.([0-9]{2})\\.([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3}): "
        "[0-9]+: rescan_deferred_cb: rescan devices\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
        std::tm t{};
        // tm counts years from 1900 and months from 0, so 2024.03 becomes 124 and 2.
        t.tm_year = std::stoi((*it)[1]) - 1900;
        t.tm_mon = std::stoi((*it)[2]) - 1;
        t.tm_mday = std::stoi((*it)[3]);
        t.tm_hour = std::stoi((*it)[4]);
        t.tm_min = std::stoi((*it)[5]);
        t.tm_sec = std::stoi((*it)[6]);
        // With -1 mktime works out itself whether summer time applies; a fixed 0 could shift the
        // result by an hour.
        t.tm_isdst = -1;
        out.push_back(static_cast<double>(std::mktime(&t)) * 1000 + std::stoi((*it)[7]));
    }
    return out;
}

// Uses the wall clock because the result is compared with times parsed from the log, and a steady
// clock does not share their epoch.
double now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

class Hotplug : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/udevXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        chmod(tmpl, 0777);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
        }
    }
    void start(const char *standin, std::vector<std::string> args = {"-D", "-v", "debug"})
    {
        svc.emplace(service::start(args, {}, true,
                                   {std::string("LD_LIBRARY_PATH=") + standin,
                                    "ZOZERODE_UDEV_STANDIN_DIR=" + dir}));
    }
    // A ready client, and the device monitor of the printer reader, which
    // reads the printers' changes for every session.
    std::pair<connection, std::string> client()
    {
        auto c = connection::open();
        EXPECT_TRUE(c);
        EXPECT_EQ(c->handshake(), 0);
        EXPECT_TRUE(c->printer_list());
        std::string mon;
        harness::eventually(
            [&] {
                const auto reader = harness::reader_of(svc->pid());
                if (!reader)
                    return false;
                const std::string its = dir + "/monitor-" + std::to_string(*reader) + ".sock";
                for (const auto &m : monitors(dir))
                    if (m == its)
                        mon = m;
                return !mon.empty();
            },
            5000);
        EXPECT_FALSE(mon.empty());
        return {std::move(*c), mon};
    }

    std::string dir;
    std::optional<service> svc;
};

TEST_F(Hotplug, BurstGivesOneDeferredRescan)
{
    start(UDEV_STANDIN_DIR);
    auto [c, mon] = client();
    EXPECT_TRUE(svc->wait_log("libudev.so.1 is found", 2000));
    double last = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(send_event(mon));
        last = now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(harness::wait_log_of_reader(*svc, "rescan devices", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto times = rescan_times(harness::of_reader(svc->err()));
    ASSERT_EQ(times.size(), 1u) << svc->err();
    // About 500 ms after the last event (a behaviour check, not a speed target).
    EXPECT_GE(times[0] - last, 400);
    EXPECT_LE(times[0] - last, 1500);
    // A rescan without changes sends nothing.
    EXPECT_FALSE(c.read(200));
}

TEST_F(Hotplug, QueuesThatComeAndGoReachEveryClient)
{
    start(UDEV_STANDIN_DIR);
    // Sessions of a service whose reader has read the printers.
    ASSERT_TRUE(svc->wait_log("handle_frame: reading of", 10000)) << svc->err();
    auto [first, mon] = client();
    auto [second, same_mon] = client();
    // One monitor, the reader's: the sessions watch no devices themselves.
    ASSERT_EQ(mon, same_mon);
    EXPECT_EQ(monitors(dir).size(), 1u);

    const std::string queue = "hotq" + std::to_string(getpid());
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    ASSERT_TRUE(send_event(mon));
    uint32_t ids[2] = {};
    connection *conns[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        auto m = conns[i]->read(5000);
        ASSERT_TRUE(m) << "client " << i;
        EXPECT_EQ(m->header.cmd, CMD_PRINTER_PLUGGED);
        size_t used = 0;
        auto record = zclient::parse_printer_info(m->payload, used);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, queue);
        auto caps = zclient::parse_caps(record->caps);
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->media.size(), 13u);
        ids[i] = record->id;
    }

    ASSERT_EQ(run("lpadmin -x " + queue), 0);
    ASSERT_TRUE(send_event(mon));
    for (int i = 0; i < 2; ++i) {
        auto m = conns[i]->read(5000);
        ASSERT_TRUE(m) << "client " << i;
        EXPECT_EQ(m->header.cmd, CMD_PRINTER_UNPLUGGED);
        ASSERT_EQ(m->payload.size(), 4u);
        EXPECT_EQ(get_u32(m->payload.data()), ids[i]);
    }
}

// A scheduler that stops answering during a rescan: the library gives up
// and reports no queues and no failure; the client keeps its printers and
// the scan is made again.
TEST_F(Hotplug, RescanAgainstAFrozenScheduler)
{
    // The reader lists the queues before it enumerates them: that listing
    // gives up in 5 s, the library's enumeration after its own 60.
    start(UDEV_STANDIN_DIR, {"-D", "-v", "debug", "--cups-timeout=5"});
    auto [c, mon] = client();
    auto before = c.printer_list();
    ASSERT_TRUE(before);
    ASSERT_FALSE(before->empty());
    const pid_t cupsd = std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
    ASSERT_EQ(kill(cupsd, SIGSTOP), 0);
    struct thaw {
        pid_t pid;
        ~thaw() { kill(pid, SIGCONT); }
    } thawed{cupsd};
    ASSERT_TRUE(send_event(mon));
    const bool gave_up = harness::wait_log_of_reader(*svc, "printer scan incomplete: again in 1 s", 90000);
    kill(cupsd, SIGCONT);
    ASSERT_TRUE(gave_up) << svc->err();
    EXPECT_NE(harness::of_reader(svc->err()).find("unable to enumerate"), std::string::npos);
    // No printer went away, and after the scheduler is back the next scan
    // completes without a change to report.
    EXPECT_FALSE(c.read(3000));
    auto after = c.printer_list(2);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
    EXPECT_EQ(harness::of_reader(svc->err()).find("again in 2 s"), std::string::npos)
        << svc->err();
}

// With a library that lacks a function the service must still answer the handshake and list
// printers; only the notification of changes is given up, and the log has to say so.
TEST_F(Hotplug, StandInLackingAFunction)
{
    start(UDEV_STANDIN_PARTIAL_DIR);
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    EXPECT_TRUE(c->printer_list());
    EXPECT_TRUE(svc->wait_log("E: ", 2000));
    EXPECT_NE(svc->err().find("udev_open: libudev functions are not found\n"), std::string::npos);
    EXPECT_NE(svc->err().find("plug_event_init: no mechanism for hotplug notification\n"),
              std::string::npos);
}

TEST(HotplugLibrary, WithoutLibudev)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hide libudev in a mount namespace";
    // Binding /dev/null over the library's real file makes loading it fail, and the mount
    // namespace of unshare keeps this from the rest of the system. readlink -f is needed because
    // the names are links. After "sh -c SCRIPT" the service's path arrives as $0 and its options
    // as $@, and exec keeps the pid that the test signals.
    auto svc = service::start(
        {"-D", "-v", "debug"},
        {"unshare", "-m", "sh", "-c",
         "for l in libudev.so.1 libudev.so.0; do f=$(readlink -f /usr/lib/x86_64-linux-gnu/$l "
         "2>/dev/null) && [ -e \"$f\" ] && mount --bind /dev/null \"$f\"; done; exec \"$0\" \"$@\""});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    EXPECT_TRUE(c->printer_list());
    EXPECT_TRUE(svc.wait_log("no mechanism for hotplug notification", 2000));
    EXPECT_NE(svc.err().find("D: "), std::string::npos);
    EXPECT_NE(svc.err().find("udev_open: libudev is not found\n"), std::string::npos) << svc.err();
    EXPECT_NE(svc.err().find("W: "), std::string::npos);
    svc.signal(SIGTERM);
    // A time-out gives an empty optional and a death by signal gives -1, so only a normal exit
    // with status 0 passes.
    EXPECT_EQ(svc.wait_exit(5000), 0);
}

TEST(HotplugLibrary, RealLibudevOfThisMachine)
{
    auto svc = service::start({"-D", "-v", "debug"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    EXPECT_TRUE(c->printer_list());
    ASSERT_TRUE(svc.wait_log("udev_open: libudev.so.1 is found\n", 2000)) << svc.err();
    // The monitor is open, or the log says exactly why not.
    const std::string log = svc.err();
    // Whether a monitor can be opened depends on the machine, so both outcomes pass, but a failure
    // has to come with one of the three reasons below.
    bool failed = log.find("no mechanism for hotplug notification") != std::string::npos;
    if (failed) {
        bool explained = false;
        for (const char *why : {"udev_monitor_new_from_netlink() failed",
                                "udev_monitor_get_fd() failed",
                                "udev_monitor_enable_receiving() failed"})
            explained = explained || log.find(why) != std::string::npos;
        EXPECT_TRUE(explained) << log;
    }
    std::printf("real libudev: monitor %s\n", failed ? "not opened" : "opened");
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
}

} // namespace
