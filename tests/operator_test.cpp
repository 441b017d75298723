// What operators get from the real service: log lines at the journal's
// priorities, syslog in daemon mode, the readiness notice.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

using harness::service;
using zclient::connection;

namespace {

// Runs the service with various log settings and checks the text that reaches standard error, a
// syslog socket and a service manager's socket. Most tests start the service, cause known lines
// through a client connection, wait for a sign that they were handled, then send SIGTERM and wait
// for the exit, so that the log is complete when it is split into lines and searched. Sockets that
// stand in for syslog or the service manager are bound before the service starts, so that no early
// message is lost.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &start,
              const std::string &part)
{
    // Both parts have to be in the same line. rfind with position 0 matches only at the start, so
    // the level letter cannot be found in the middle of a message.
    for (const auto &l : lines)
        if (l.rfind(start, 0) == 0 && l.find(part) != std::string::npos)
            return true;
    return false;
}

// A datagram socket bound at `path`, reading with a time-out.
class datagram_socket {
public:
    explicit datagram_socket(const std::string &path)
    {
        // bind fails on a path that already exists, so a socket file left by an earlier run is
        // removed first.
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
        // Sending to a Unix socket needs write permission on its file, which the umask may have
        // withheld at bind; this opens it to a sender under any user.
        chmod(path.c_str(), 0666);
    }
    ~datagram_socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The next datagram, or "" after `timeout_ms`.
    std::string receive(int timeout_ms)
    {
        // 200 ms becomes 0 s and 200000 us. A time-out of 0 would mean waiting without limit, so
        // callers pass a positive one.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A time-out, an error and an empty datagram all give "". A datagram longer than the
        // buffer is cut to 8192 bytes.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    int fd_ = -1;
};

// One error line and one info line from a client process.
void provoke_lines()
{
    auto c = connection::open();
    ASSERT_TRUE(c);
    // A command before the handshake is an error of the client's.
    ASSERT_TRUE(c->send(CMD_PRINTER_LIST, 0, {}));
    // The close shows that the service has dealt with the command.
    EXPECT_TRUE(c->wait_closed(5000));
}

TEST(Logging, JournalPriorityPrefixes)
{
    struct row {
        const char *what;
        std::string stream; // JOURNAL_STREAM, "" for the real stream's own
        bool prefixed;
    };
    const row rows[] = {
        {"standard error is the journal's stream", "", true},
        {"the variable names another stream", "1:1", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The service manager sets the variable to the device and inode of
        // the stream it connected.
        const std::string value =
            r.stream.empty() ? "$(stat -L -c %d:%i /proc/self/fd/2)" : r.stream;
        auto s = service::start({"-D", "-v", "info"},
                                {"sh", "-c", "JOURNAL_STREAM=" + value + " exec \"$0\" \"$@\""});
        // The shell runs stat with the service's standard error as descriptor 2, so the value
        // names the very stream the service will write to. exec then replaces the shell, so the
        // signal sent later reaches the service itself.
        provoke_lines();
        ASSERT_TRUE(s.wait_log("command before initialization", 5000)) << s.err();
        s.signal(SIGTERM);
        EXPECT_EQ(s.wait_exit(5000), 0);
        const auto lines = lines_of(s.err());
        if (r.prefixed) {
            // The digit in brackets is the syslog priority, 6 for information and 3 for errors,
            // put before the line's own level letter.
            EXPECT_TRUE(has_line(lines, "<6>I: ", "libevent ")) << s.err();
            EXPECT_TRUE(has_line(lines, "<3>E: ", "command before initialization")) << s.err();
            // One line without a prefix would be filed at the journal's default priority, so each
            // line is checked, not just the two above.
            for (const auto &l : lines)
                EXPECT_EQ(l.rfind("<", 0), 0u) << l;
        } else {
            EXPECT_TRUE(has_line(lines, "I: ", "libevent ")) << s.err();
            EXPECT_EQ(s.err().find("<"), std::string::npos) << s.err();
        }
    }
}

// Syslog's socket: a stand-in at /dev/log, on a /dev of this test's own
// mount namespace that keeps the devices the service needs.
bool private_dev()
{
    // The order matters: the real /dev is bound aside before the tmpfs covers it, as its devices
    // could not be reached afterwards. The first step that fails ends the chain, and an existing
    // /tmp/real-dev counts as a failure.
    if (geteuid() != 0 || mkdir("/tmp/real-dev", 0755) != 0 ||
        mount("/dev", "/tmp/real-dev", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        return false;
    for (const char *name : {"null", "zero", "random", "urandom"}) {
        const std::string node = std::string("/dev/") + name;
        const std::string real = std::string("/tmp/real-dev/") + name;
        // A bind mount of a file needs a file to cover, so an empty one is made for each device.
        int fd = open(node.c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd < 0)
            return false;
        close(fd);
        if (mount(real.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

TEST(Logging, DaemonLogsToSyslog)
{
    if (!private_dev())
        GTEST_SKIP() << "needs root in a mount namespace of its own";
    datagram_socket syslog_socket("/dev/log");
    ASSERT_TRUE(syslog_socket.ok());
    // The lines are read as they come: a socket left unread would hold up
    // the service's writes to it.
    std::atomic<bool> info = false, error = false, stop = false;
    // The thread uses this test's locals by reference, so it is joined before any ASSERT_ can
    // return from the test; destroying a running std::thread would end the program.
    std::thread reader([&] {
        while (!stop) {
            // The short time-out lets the loop notice stop within about 200 ms when no line
            // arrives.
            const std::string m = syslog_socket.receive(200);
            // LOG_DAEMON (3 << 3) with the line's priority.
            if (m.rfind("<30>", 0) == 0 && m.find("zozerode[") != std::string::npos &&
                m.find("I: ") != std::string::npos &&
                m.find("libevent ") != std::string::npos)
                info = true;
            // 27 is 3 << 3 plus 3 for an error, as 30 above is 24 plus 6 for information.
            if (m.rfind("<27>", 0) == 0 && m.find("command before initialization") != std::string::npos)
                error = true;
        }
    });
    auto starter = service::start({"-v", "info"}, {}, false);
    // Without -D the process started here exits with 0 and leaves the daemon running, so the
    // daemon's pid is found through its listening socket.
    EXPECT_EQ(starter.wait_exit(5000), 0);
    EXPECT_TRUE(harness::wait_socket(true, 5000));
    auto daemon_pid = harness::listener_pid();
    if (daemon_pid)
        provoke_lines();
    // The result is not checked here, because the two flags are tested one by one below and show
    // which line was missing.
    harness::eventually([&] { return info && error; }, 5000);
    stop = true;
    reader.join();
    ASSERT_TRUE(daemon_pid);
    EXPECT_TRUE(info);
    EXPECT_TRUE(error);
    EXPECT_EQ(starter.err(), "");
    // The starter has already exited, so the daemon is signalled by pid. Waiting for its socket to
    // go leaves the name free for the next service.
    kill(*daemon_pid, SIGTERM);
    EXPECT_TRUE(harness::wait_socket(false, 5000));
}

TEST(Logging, ClientTextIsEscaped)
{
    auto s = service::start({"-D", "-v", "debug"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read(5000)); // the service's handshake
    // The handshake is sent by hand to carry a version text with a line break in it, followed by
    // what looks like an error line.
    ASSERT_TRUE(c->send(CMD_HANDSHAKE, 0,
                        zclient::encode_handshake(PROTO_VERSION, "1.0\nE: 2026.01.01: forged", 1)));
    ASSERT_TRUE(s.wait_log("remote version ", 5000)) << s.err();
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(5000), 0);
    const auto lines = lines_of(s.err());
    // The line break has to come out as the four characters \x0a, which keeps the whole text on
    // the debug line it belongs to.
    EXPECT_TRUE(has_line(lines, "D: ", "remote version 1.0\\x0aE: 2026.01.01: forged: 0x"))
        << s.err();
    for (const auto &l : lines)
        EXPECT_NE(l.rfind("E: 2026.01.01: forged", 0), 0u) << l;
}

// What a good and a failed job leave in the log at the default level, at
// info and at debug: the start and stop lines at each; the failed job's
// line, naming user, printer, job and reason, at each; the connection's
// one line and the good job's from info on; pointer addresses at none.
TEST(Logging, JobLinesAtEachLevel)
{
    ASSERT_TRUE(printing::bind_image_libraries());
    // Named to come first in the connection's line, which names the first
    // eight printers only, whatever other queues the scheduler has.
    const std::string queue = "a-logged" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    const auto good = fixtures::encode_jpeg(fixtures::pattern(9, 7, 3), 9, 7, 3);
    const std::vector<uint8_t> damaged{0xFF, 0xD8, 0x00, 0x01};
    struct row {
        const char *level; // "" for none given
        bool info, debug;
    };
    for (const row r : {row{"", false, false}, row{"info", true, false}, row{"debug", true, true}}) {
        SCOPED_TRACE(r.level);
        std::vector<std::string> args{"-D"};
        if (*r.level)
            args.insert(args.end(), {"-v", r.level});
        auto s = service::start(args);
        uint32_t good_id = 0, bad_id = 0;
        {
            auto c = connection::open();
            ASSERT_TRUE(c);
            ASSERT_EQ(c->handshake(), 0);
            auto list = c->printer_list();
            ASSERT_TRUE(list);
            uint32_t id = 0;
            for (const auto &p : *list)
                if (p.name == queue)
                    id = p.id;
            ASSERT_NE(id, 0u);
            ASSERT_TRUE(c->start_doc(1, id, {}) && c->page(1, good) && c->end_doc(1, 1));
            EXPECT_EQ(c->wait_completed(1, 20000, &good_id), STATUS_OK);
            ASSERT_TRUE(c->start_doc(2, id, {}) && c->page(2, damaged) && c->end_doc(2, 1));
            EXPECT_EQ(c->wait_completed(2, 20000, &bad_id), STATUS_BAD_PAGE);
        }
        ASSERT_TRUE(harness::eventually([&] { return harness::children(s.pid()).size() <= 1; }, 5000));
        s.signal(SIGTERM);
        EXPECT_EQ(s.wait_exit(5000), 0);
        const auto lines = lines_of(s.err());
        const std::string shown = *r.level ? r.level : "error";
        EXPECT_TRUE(has_line(lines, "S: ", "started: version 2.0.1.4, socket @zevi25005, level " + shown +
                                               ", page format compact, CUPS at "))
            << s.err();
        EXPECT_TRUE(has_line(lines, "S: ", ": stopped")) << s.err();
        // One start line and one stop line for the service (the printer
        // reader's process tells neither).
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.find(": started: version ") != std::string::npos; }),
                  1)
            << s.err();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.ends_with(": stopped"); }),
                  1)
            << s.err();
        EXPECT_TRUE(has_line(lines, "E: ", ": " + queue + "-" + std::to_string(bad_id) + ": job 2 of root (uid 0) on '" +
                                               queue + "', 1 page, refused, a bad page from the client: page 1: damaged JPEG"))
            << s.err();
        EXPECT_EQ(has_line(lines, "I: ", ": " + queue + "-" + std::to_string(good_id) + ": job 1 of root (uid 0) on '" +
                                             queue + "', 1 page, printed (accepted by CUPS)"),
                  r.info)
            << s.err();
        size_t connected = 0;
        for (const auto &l : lines)
            connected += l.rfind("I: ", 0) == 0 && l.find(": root (uid 0) connected with client 2.0.1.4: ") != std::string::npos &&
                         l.find(" printers offered: ") != std::string::npos && l.find(queue) != std::string::npos;
        EXPECT_EQ(connected, r.info ? 1u : 0u) << s.err();
        EXPECT_EQ(has_line(lines, "D: ", "new connection 0x1"), r.debug) << s.err();
        for (const auto &l : lines) {
            if (!r.info) {
                EXPECT_TRUE(l.rfind("I: ", 0) != 0 && l.rfind("D: ", 0) != 0) << l;
            }
            EXPECT_FALSE(std::regex_search(l, std::regex("0x[0-9a-f]{7,}"))) << l;
        }
    }
    printing::run("lpadmin -x " + queue);
}

TEST(ServiceManager, ReadyOnceTheListenerIsUp)
{
    // Bound before the service starts, since the notice is sent once and would have nowhere to go.
    datagram_socket manager("/tmp/notify.sock");
    ASSERT_TRUE(manager.ok());
    auto s = service::start({"-D", "-v", "info"}, {}, false, {"NOTIFY_SOCKET=/tmp/notify.sock"});
    const std::string notice = manager.receive(10000);
    EXPECT_EQ(notice, "READY=1");
    // Checked right after the notice and without waiting: a manager may let clients in as soon as
    // it reads READY=1.
    EXPECT_TRUE(harness::socket_listening());
    // A client process never speaks for the service.
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    // The handshake is complete, so the connection is being served; 300 ms of silence shows that
    // serving it sent no second notice.
    EXPECT_EQ(manager.receive(300), "");
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(5000), 0);
}

} // namespace
