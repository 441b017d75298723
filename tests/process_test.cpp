// The real service binary: options, instance lock, signals, socket, handshake,
// framing, client processes and their credentials.
#include "client.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

using harness::service;
using zclient::connection;

namespace {

// This text is 55 characters long, the number that TermAndIntEndTheService cuts from the end of
// stdout. Change both together.
constexpr const char *INTERRUPT_TEXT = "\nCaught an interrupt signal\nWait for graceful shutdown\n";
constexpr const char *ONLY_ONE = "Cannot start - only one program instance is allowed!\n";
// Also used as the group id where a test gives up root, so those tests need no lookup in the user
// database.
constexpr uid_t NOBODY = 65534;

bool is_root()
{
    return geteuid() == 0;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Returns a connection that can take commands at once. A failed handshake is recorded as a test
// failure, but the connection is still returned.
connection connect_ready()
{
    auto c = connection::open();
    EXPECT_TRUE(c.has_value()) << "connect: " << std::strerror(errno);
    // ASSERT macros need a void function, so an exception ends the test here instead; googletest
    // reports it as a failure.
    if (!c)
        throw std::runtime_error("no connection");
    EXPECT_EQ(c->handshake(), 0);
    return std::move(*c);
}

TEST(Options, HelpAndRefusedLevels)
{
    struct row {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    };
    // Help wins over a bad level that follows it and over -D before it. Level names are
    // case-sensitive and numbers are refused, so "DEBUG" and "5" both fail, as does -v without a
    // value.
    const row rows[] = {
        {{"-h"}, 0, true},
        {{"-h", "-v", "bogus"}, 0, true},
        {{"-D", "-h"}, 0, true},
        {{"-v", "DEBUG"}, 1, false},
        {{"-v", "5"}, 1, false},
        {{"-v"}, 1, false},
        {{"-x"}, 1, false},
    };
    for (const auto &r : rows) {
        // The last argument is false in the starts where the launched process is expected to exit
        // by itself, here and in the tests below.
        auto s = service::start(r.args, {}, false);
        EXPECT_EQ(s.wait_exit(5000), r.status) << r.args[0];
        std::string usage = std::string("Usage: ") + ZOZERODE_BIN + " [OPTIONS]\n";
        const std::string &where = r.usage_on_stdout ? s.out() : s.err();
        // The usage may open the stream or follow another line, such as a complaint about the
        // option, but it must begin at the start of a line.
        EXPECT_EQ(where.rfind(usage, 0) == 0 || where.find("\n" + usage) != std::string::npos,
                  true)
            << r.args[0];
        EXPECT_NE(where.find("Levels: debug, info, warning, error, none."), std::string::npos);
        // Neither the banner nor a lock: these exit before start-up.
        EXPECT_EQ(s.out().find("Quorvane version"), std::string::npos);
    }
}

TEST(Options, DumpLevelLogsMessagesInHex)
{
    auto s = service::start({"-D", "-v", "dump"});
    {
        // The inner scope closes the connection before the log is examined.
        auto c = connect_ready();
        ASSERT_TRUE(c.printer_list(3));
    }
    EXPECT_TRUE(s.wait_log("D: ", 5000));
    // The row shows the 13-byte header: four bytes of command, one of status, four of length and
    // four of request id, with the low byte first. The 03 therefore sits at offset 9, just after
    // the gap in the middle of the row.
    EXPECT_TRUE(s.wait_log("H: ", 5000));
    // The printer-list request as a dump row: cmd 1, status 0, length 0, req_id 3.
    EXPECT_TRUE(s.wait_log("00000000  01 00 00 00 00 00 00 00  00 03 00 00 00", 5000)) << s.err();
}

TEST(Options, DefaultLevelLogsErrorsOnly)
{
    auto s = service::start({"-D"});
    {
        // A complete handshake and a request come first, so that info and debug messages would
        // have had an occasion to appear.
        auto c = connect_ready();
        ASSERT_TRUE(c.printer_list());
    }
    // An error is logged: a command before the handshake.
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(CMD_NOP, 0, {}));
    EXPECT_TRUE(c->wait_closed(5000));
    // Waiting for the error first gives the two absence checks below a log that has already been
    // written to.
    EXPECT_TRUE(s.wait_log("E: ", 5000));
    EXPECT_EQ(s.err().find("I: "), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("D: "), std::string::npos);
}

TEST(Startup, BannerOnceAndSecondInstanceRefused)
{
    auto first = service::start({"-D"});
    // The first instance still holds the lock. The second prints its banner before it finds that
    // out, so the banner is expected even from a refused start.
    auto second = service::start({"-D"}, {}, false);
    EXPECT_EQ(second.wait_exit(5000), 1);
    EXPECT_NE(second.out().find("\nQuorvane version: 2.0.1.4\nBuild time: "), std::string::npos);
    EXPECT_EQ(second.err(), ONLY_ONE);

    // Client processes do not print the banner again when they end.
    for (int i = 0; i < 3; ++i) {
        auto c = connect_ready();
    }
    // Three client processes have been started by now. A forked process that flushed a copy of the
    // daemon's buffered output would repeat the banner, and the count after the exit would show
    // it.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(5000), 0);
    EXPECT_EQ(count_of(first.out(), "Quorvane version"), 1u) << first.out();
}

TEST(Startup, DaemonHoldsTheLock)
{
    // Without -D the launched process forks and exits with 0, so the daemon has another pid, which
    // is looked up through the listening socket.
    auto starter = service::start({"-v", "debug"}, {}, false);
    EXPECT_EQ(starter.wait_exit(5000), 0);
    EXPECT_NE(starter.out().find("Forking to background...\n"), std::string::npos);
    ASSERT_TRUE(harness::wait_socket(true, 5000));
    auto daemon_pid = harness::listener_pid();
    ASSERT_TRUE(daemon_pid);

    for (int i = 0; i < 3; ++i) {
        auto c = connect_ready();
    }
    // The starter has exited and three clients have come and gone; none of that may release the
    // lock the daemon holds.
    auto second = service::start({"-D"}, {}, false);
    EXPECT_EQ(second.wait_exit(5000), 1);
    EXPECT_EQ(second.err(), ONLY_ONE);

    // A daemon logs nothing, whatever -v says, and prints nothing again.
    EXPECT_EQ(starter.err(), "");
    EXPECT_EQ(count_of(starter.out(), "Quorvane version"), 1u);

    kill(*daemon_pid, SIGTERM);
    EXPECT_TRUE(harness::wait_socket(false, 5000));
    // The socket can vanish before the process does. Signal 0 delivers nothing and merely probes
    // the pid, so the third start waits until the daemon, and its lock with it, is gone.
    EXPECT_TRUE(harness::eventually([&] { return kill(*daemon_pid, 0) != 0; }, 5000));
    // With the daemon gone the lock is free again.
    auto third = service::start({"-D"});
    third.signal(SIGINT);
    EXPECT_EQ(third.wait_exit(5000), 0);
}

// A process of user nobody that holds a shared lock on `path` until it is
// killed; its pid, or -1 when it could not open and lock the file.
pid_t hold_lock_as_nobody(const char *path)
{
    // The child reports through this pipe, so the function does not return before the lock attempt
    // has been decided.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // Groups and group id must go before the user id: after setuid the process no longer has
        // the right to change them.
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(1);
        int fd = open(path, O_RDONLY | O_NOFOLLOW);
        // The zeroed start and length, counted from SEEK_SET, cover the whole file. F_OFD_SETLK
        // does not wait, so a conflicting lock makes it fail at once, and a shared lock needs no
        // more than the read-only descriptor.
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // The lock lives as long as the open descriptor, so the child just sleeps until it is
        // killed.
        pause();
        _exit(0);
    }
    close(ready[1]);
    // If the child exits early, the read meets end of file and the initial '0' stands as failure.
    // That works because the parent has closed its own write end first.
    char ok = '0';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok != '1') {
        // A child that could not take the lock still reaches pause(), so it has to be killed
        // before it can be reaped.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // The caller now owns the child and must kill and reap it.
    return pid;
}

TEST(Startup, LockPathIsNeverFollowed)
{
    unlink("/tmp/zozerode.lock");
    unlink("/tmp/lock-target");
    ASSERT_EQ(symlink("/tmp/lock-target", "/tmp/zozerode.lock"), 0);
    // This link belongs to the user running the test, and the start is refused with the message
    // for a held lock. A link of another user is replaced instead, as
    // LockFileOfAnotherUserIsReplaced checks.
    auto s = service::start({"-D"}, {}, false);
    EXPECT_EQ(s.wait_exit(5000), 1);
    EXPECT_EQ(s.err(), ONLY_ONE);
    struct stat st{};
    // The link pointed at a missing file, so opening through it with creation would have brought
    // the target into being.
    EXPECT_NE(lstat("/tmp/lock-target", &st), 0);
    unlink("/tmp/zozerode.lock");
}

TEST(Startup, LockFileOnlyRootCanOpen)
{
    if (!is_root())
        GTEST_SKIP() << "needs root to run the service as another user";
    unlink("/tmp/zozerode.lock");
    // A missing lock file is created for root alone, and stays.
    {
        auto s = service::start({"-D"});
        s.signal(SIGTERM);
        EXPECT_EQ(s.wait_exit(5000), 0);
    }
    struct stat st{};
    ASSERT_EQ(stat("/tmp/zozerode.lock", &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // Another user can neither open it nor start the service on it.
    auto s = service::start({"-D"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                            false);
    // setpriv turns into user 65534 before running the service, which then meets the 0600 file
    // left by root. The banner is printed before the lock file is opened, so it appears despite
    // the refusal.
    EXPECT_EQ(s.wait_exit(5000), 1);
    EXPECT_EQ(s.err(), "Permission denied\n");
    EXPECT_NE(s.out().find("Quorvane version"), std::string::npos);
    EXPECT_EQ(hold_lock_as_nobody("/tmp/zozerode.lock"), -1);
    unlink("/tmp/zozerode.lock");
}

TEST(Startup, LockFileOfAnotherUserIsReplaced)
{
    if (!is_root())
        GTEST_SKIP() << "needs root to act as another user";
    struct row {
        const char *what;
        uid_t owner;  // of the file planted at the lock path
        bool link;    // a link to a file that must not come to be
    };
    // The second row is root's own file, yet it must be replaced too: with mode 0644 any user can
    // open it for reading and hold a shared lock that would block the service.
    const row rows[] = {
        {"another user's file, locked by them", NOBODY, false},
        {"root's file that others could open, locked by another user", 0, false},
        {"another user's link", NOBODY, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        unlink("/tmp/zozerode.lock");
        unlink("/tmp/lock-target");
        pid_t holder = -1;
        if (r.link) {
            ASSERT_EQ(symlink("/tmp/lock-target", "/tmp/zozerode.lock"), 0);
            ASSERT_EQ(lchown("/tmp/zozerode.lock", r.owner, r.owner), 0);
        } else {
            int fd = open("/tmp/zozerode.lock", O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchown(fd, r.owner, r.owner), 0);
            // The mode given to open is reduced by the umask, for example to 0600 under 077, so it
            // is set again explicitly. Otherwise the holder could not open root's file.
            ASSERT_EQ(fchmod(fd, 0644), 0);
            close(fd);
            holder = hold_lock_as_nobody("/tmp/zozerode.lock");
            ASSERT_GT(holder, 0);
        }
        struct stat before{};
        // lstat describes the link itself in the third row, where stat would follow it to a
        // missing file and fail.
        ASSERT_EQ(lstat("/tmp/zozerode.lock", &before), 0);

        auto s = service::start({"-D"});
        EXPECT_TRUE(harness::wait_socket(true, 5000)) << s.err();
        struct stat st{};
        ASSERT_EQ(lstat("/tmp/zozerode.lock", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A new inode shows that the path was replaced and not merely given a new owner and mode.
        // In the first two rows the holder keeps the old file open, so its inode number cannot be
        // reused.
        EXPECT_NE(st.st_ino, before.st_ino);
        EXPECT_NE(lstat("/tmp/lock-target", &st), 0);
        // The new file is locked: a second start is refused.
        auto second = service::start({"-D"}, {}, false);
        EXPECT_EQ(second.wait_exit(5000), 1);
        EXPECT_EQ(second.err(), ONLY_ONE);
        s.signal(SIGTERM);
        EXPECT_EQ(s.wait_exit(5000), 0);
        // The link row has no holder and leaves -1 here. Without this check, kill would send
        // SIGKILL to every process it may signal.
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
    unlink("/tmp/zozerode.lock");
}

TEST(Startup, MissingImageLibrariesStopStartup)
{
    if (!is_root())
        GTEST_SKIP() << "needs root to hide libraries in a mount namespace";
    // Hiding a library file: /dev/null mounted over it, in a namespace of
    // this service only.
    const std::vector<std::string> libs[] = {
        {"libtiff.so.6"},
        {"libjpeg.so.62"},
    };
    // Each row hides its libraries with one mount per name. The commands are joined by "&&", so a
    // failed mount ends the script before the service runs.
    for (const auto &hide : libs) {
        std::string script;
        for (const auto &l : hide)
            script += "mount --bind /dev/null \"$(readlink -f /usr/lib/x86_64-linux-gnu/" + l +
                      ")\" && ";
        auto s = service::start({"-D"}, {"unshare", "-m", "sh", "-c", script + "exec \"$0\" \"$@\""},
                                false);
        // The final exec in the script replaces the shell with the service, so this is the
        // service's own exit status. A failed mount could also give 1; the message checked next
        // tells the two apart.
        EXPECT_EQ(s.wait_exit(5000), 1) << hide[0];
        EXPECT_NE(s.err().find("Unable to load libjpeg\n"), std::string::npos) << s.err();
    }
}

TEST(Signals, TermAndIntEndTheService)
{
    for (int sig : {SIGTERM, SIGINT}) {
        auto s = service::start({"-D"});
        s.signal(sig);
        EXPECT_EQ(s.wait_exit(5000), 0) << sig;
        const std::string out = s.out();
        // This must stop the test when output is short: the subtraction below would wrap around
        // and substr would throw.
        ASSERT_GE(out.size(), 55u);
        EXPECT_EQ(out.substr(out.size() - 55), INTERRUPT_TEXT);
        EXPECT_FALSE(harness::socket_listening());
    }
}

class Protocol : public ::testing::Test {
protected:
    // Every test of this fixture gets a fresh service at debug level, since several of them search
    // its log for exact text.
    void SetUp() override { svc.emplace(service::start({"-D", "-v", "debug"})); }
    void TearDown() override
    {
        // The clean exit is checked after every test, so a service that crashed or hung during the
        // body fails here even if the body passed.
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->wait_exit(5000), 0);
    }
    // Optional because the service is started in SetUp, not when the fixture is constructed.
    std::optional<service> svc;
};

TEST_F(Protocol, ServiceHandshakeOnConnect)
{
    auto c = connection::open();
    ASSERT_TRUE(c);
    auto m = c->read(5000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.cmd, CMD_HANDSHAKE);
    EXPECT_EQ(m->header.status, 0);
    EXPECT_EQ(m->header.req_id, 0u);
    // The record is a four-byte version at offset 0, 32 bytes of text at 4 and four bytes of flags
    // at 36, which makes 40.
    ASSERT_EQ(m->payload.size(), 40u);
    EXPECT_EQ(get_u32(m->payload.data()), PROTO_VERSION);
    // The array is filled up with zeros, so comparing all 32 bytes also checks the padding behind
    // the text.
    const char expected_text[32] = "2.0.1.4";
    EXPECT_EQ(std::memcmp(m->payload.data() + 4, expected_text, 32), 0);
    EXPECT_EQ(get_u32(m->payload.data() + 36), 1u);

    // The name with its NUL counted (length 13) reaches no listener.
    errno = 0;
    // errno is cleared just before, so the ECONNREFUSED checked next cannot be left over from an
    // earlier call.
    EXPECT_FALSE(connection::open(13));
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Protocol, HandshakeStatuses)
{
    struct row {
        uint32_t version, flags;
        int status;
    };
    // A differing version gives 5. Flags need the lowest bit: 0 and 2 lack it and give 4, while
    // 0xFFFFFFFF has it and passes along with the other bits.
    const row rows[] = {
        {PROTO_VERSION, 1, 0},
        {PROTO_VERSION, 0xFFFFFFFF, 0},
        {PROTO_VERSION + 1, 1, 5},
        {PROTO_VERSION, 0, 4},
        {PROTO_VERSION, 2, 4},
    };
    for (const auto &r : rows) {
        auto c = connection::open();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->handshake(r.version, r.flags), r.status) << std::hex << r.version << "/" << r.flags;
        if (r.status == 0) {
            // Status 0 alone does not prove the client was accepted, so a request has to be
            // answered as well.
            auto list = c->printer_list(9);
            EXPECT_TRUE(list);
        } else {
            // A rejected client is released by its next message.
            ASSERT_TRUE(c->send(CMD_HANDSHAKE, 0, {}));
            EXPECT_TRUE(c->wait_closed(5000));
        }
    }
    EXPECT_TRUE(svc->wait_log("W: ", 1000));
    // The log gives version and flags in hexadecimal. This line stems from the third row, version
    // plus one with flags 1, and the next from the second row. Both texts have to change with
    // PROTO_VERSION.
    EXPECT_NE(svc->err().find("incompatible version 2.0.1.4: 0x10701/0x1"), std::string::npos);
    EXPECT_NE(svc->err().find("remote version 2.0.1.4: 0x10700/0xffffffff"), std::string::npos);
}

TEST_F(Protocol, HandshakeHandlesLongerRecord)
{
    auto c = connection::open();
    ASSERT_TRUE(c);
    // The service speaks first. Its handshake is taken off the connection here so that the next
    // read returns the reply.
    ASSERT_TRUE(c->read(5000));
    auto hs = zclient::encode_handshake(PROTO_VERSION, "x", 1);
    // The bytes beyond the 40-byte record are filled with 0xAA, so they cannot pass for zero
    // padding. The service has to accept the record and ignore the rest.
    hs.resize(48, 0xAA);
    ASSERT_TRUE(c->send(CMD_HANDSHAKE, 0, hs));
    auto reply = c->read(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, 0);
    EXPECT_EQ(reply->header.length, 0u);
}

TEST_F(Protocol, ConnectionReleasedOnProtocolFaults)
{
    struct step {
        uint32_t cmd;
        int8_t status;
        size_t length;
    };
    struct row {
        const char *what;
        bool open_handshake; // answer the service's handshake first
        bool confirm;        // and confirm it
        std::vector<step> steps;
        const char *log;
    };
    // The two flags bring the connection to the state in which the steps are wrong. The 39-byte
    // record is one byte short, and the second confirmation repeats the one sent during
    // preparation.
    const row rows[] = {
        {"39-byte handshake", false, false, {{CMD_HANDSHAKE, 0, 39}}, "protocol error"},
        {"confirmation status -1", true, false, {{CMD_HANDSHAKE, -1, 0}}, "status -1"},
        {"second confirmation", true, true, {{CMD_HANDSHAKE, 0, 0}}, "protocol error"},
        {"list before handshake", false, false, {{CMD_PRINTER_LIST, 0, 0}},
         "command before initialization"},
        {"nop before confirmation", true, false, {{CMD_NOP, 0, 0}}, "command before initialization"},
    };
    for (const auto &r : rows) {
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->read(5000));
        if (r.open_handshake) {
            ASSERT_TRUE(c->send(CMD_HANDSHAKE, 0, zclient::encode_handshake(PROTO_VERSION, "t", 1)));
            auto reply = c->read(5000);
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->header.status, 0);
            if (r.confirm) {
                // An empty handshake message with status 0 is the client's confirmation. It gets
                // no reply, so nothing is read after it.
                ASSERT_TRUE(c->send(CMD_HANDSHAKE, 0, {}));
            }
        }
        for (const auto &s : r.steps) {
            std::vector<uint8_t> payload(s.length, 0);
            if (s.length >= 40)
                payload = zclient::encode_handshake(PROTO_VERSION, "t", 1);
            ASSERT_TRUE(c->send(s.cmd, s.status, payload));
        }
        // The connection must close before the log is searched; the text then shows that it closed
        // for the expected reason.
        EXPECT_TRUE(c->wait_closed(5000)) << r.what;
        EXPECT_TRUE(svc->wait_log(r.log, 2000)) << r.what;
    }
}

TEST_F(Protocol, NopAndUnknownCommandsKeepTheConnection)
{
    auto c = connect_ready();
    // Each message carries five bytes of payload. The service must skip them even for a command it
    // does not know, or it would take them for the start of the next header.
    for (uint32_t cmd : {uint32_t{CMD_NOP}, 2u, 3u, 4u, 10u, 12u, 0xFFFFFFFFu})
        ASSERT_TRUE(c.send(cmd, 0, std::vector<uint8_t>(5, 1)));
    // This reply also serves as a barrier: the commands before it on the same connection have been
    // handled, so their log lines can be looked for without waiting.
    auto list = c.printer_list(77);
    ASSERT_TRUE(list);
    for (const char *w : {"read_cb: unknown command 2\n", "read_cb: unknown command 3\n",
                          "read_cb: unknown command 4\n", "read_cb: unknown command 10\n",
                          "read_cb: unknown command 12\n", "read_cb: unknown command 4294967295\n"})
        EXPECT_NE(svc->err().find(w), std::string::npos) << w;
    EXPECT_EQ(svc->err().find("unknown command 9"), std::string::npos);
}

TEST_F(Protocol, FramingAcrossReads)
{
    auto c = connect_ready();
    // One request split byte by byte is handled once.
    auto one = zclient::encode_message(CMD_PRINTER_LIST, 0, {}, 41);
    // The pause makes it likely that the bytes arrive in separate reads, so the service has to
    // collect even the header piece by piece.
    for (uint8_t b : one) {
        ASSERT_TRUE(c.send_bytes(std::span<const uint8_t>(&b, 1)));
        usleep(2000);
    }
    // A message with a payload split across writes, then two in one write.
    auto nop = zclient::encode_message(CMD_NOP, 0, std::vector<uint8_t>(3000, 7));
    // The first 1000 bytes hold the whole header and part of the 3000-byte payload, so the service
    // knows the length but must wait for the rest.
    ASSERT_TRUE(c.send_bytes(std::span(nop).first(1000)));
    usleep(20000);
    ASSERT_TRUE(c.send_bytes(std::span(nop).subspan(1000)));
    auto two = zclient::encode_message(CMD_PRINTER_LIST, 0, {}, 42);
    auto three = zclient::encode_message(CMD_PRINTER_LIST, 0, {}, 43);
    // Both requests now lie in one buffer. A service that handled one message per read would leave
    // the second unanswered.
    two.insert(two.end(), three.begin(), three.end());
    ASSERT_TRUE(c.send_bytes(two));

    std::vector<uint32_t> ids;
    // The loop ends after a second without a message. Reading past the third reply lets a
    // duplicate or a stray answer to the no-op show up in the comparison.
    while (auto m = c.read(1000)) {
        EXPECT_EQ(m->header.cmd, CMD_PRINTER_LIST);
        ids.push_back(m->header.req_id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{41, 42, 43}));
}

TEST_F(Protocol, PrinterListCarriesTheQueues)
{
    auto c = connect_ready();
    // The request needs no payload, so these nine bytes must be ignored. The id has its top bit
    // set, which would expose signed handling when it is echoed.
    ASSERT_TRUE(c.send(CMD_PRINTER_LIST, 0, std::vector<uint8_t>(9, 1), 0xDEADBEEF));
    auto m = c.read(5000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.cmd, CMD_PRINTER_LIST);
    EXPECT_EQ(m->header.status, 0);
    EXPECT_EQ(m->header.req_id, 0xDEADBEEFu);
    EXPECT_EQ(m->header.length, m->payload.size());
    auto printers = zclient::parse_printer_list(m->payload);
    ASSERT_TRUE(printers);
    std::set<std::string> names;
    for (const auto &p : *printers)
        names.insert(p.name);
    // Further queues do not fail the test. "generic/draft" is an instance of the queue "generic"
    // and is listed under its full name.
    for (const char *q : {"generic", "generic/draft", "colorlaser", "rawq"})
        EXPECT_TRUE(names.count(q)) << q;
}

TEST(PrinterList, EmptyWithoutQueues)
{
    // A scheduler without queues: the list is the count 0 alone.
    const std::string dir = "/tmp/empty-cups";
    harness::extra_cups cups(dir, "NO_QUEUES=1");
    ASSERT_TRUE(cups.started());
    // These have to be set before the service starts, so that it looks for its printers at the
    // empty scheduler.
    setenv("CUPS_SERVER", (dir + "/cups.sock").c_str(), 1);
    setenv("CUPS_SERVERROOT", dir.c_str(), 1);
    auto s = service::start({"-D"});
    auto c = connect_ready();
    ASSERT_TRUE(c.send(CMD_PRINTER_LIST, 0, {}, 12));
    auto m = c.read(5000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.req_id, 12u);
    // Four bytes are the count with no entries behind it. The assertion also guards the read of
    // the count below.
    ASSERT_EQ(m->header.length, 4u);
    EXPECT_EQ(get_u32(m->payload.data()), 0u);
}

TEST(PrinterList, SchedulerUnreachableAtConnect)
{
    // The first scan fails: the client process ends, the daemon serves on.
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    auto s = service::start({"-D", "-v", "info"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->wait_closed(5000));
    EXPECT_TRUE(harness::wait_log_not_of_reader(s, "devs_rescan: unable to enumerate", 2000));
    auto again = connection::open();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->wait_closed(5000));
    // Two connections gave two logged client processes, so the failed first scan did not stop the
    // daemon from accepting again.
    EXPECT_EQ(harness::logged_children(s.err()).size(), 2u);
    EXPECT_TRUE(harness::socket_listening());
}

TEST_F(Protocol, ClientProcessEndsWithItsConnection)
{
    auto daemon_pid = svc->pid();
    {
        auto c = connect_ready();
        // The pid is known from the log alone, so the line must be there before the connection
        // closes and the pids are collected.
        ASSERT_TRUE(svc->wait_log("accept_cb: new ", 5000));
    }
    auto kids = harness::logged_children(svc->err());
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_TRUE(svc->wait_log("disconnected 0x", 5000));
    // Signal 0 still succeeds on a zombie, so its failure means that the daemon has reaped the
    // process and not just that it has ended.
    EXPECT_TRUE(harness::eventually([&] { return kill(kids[0], 0) != 0; }, 5000));
    EXPECT_TRUE(harness::zombie_children(daemon_pid).empty());
}

TEST_F(Protocol, ReapsManyClientProcesses)
{
    pid_t daemon_pid = svc->pid();
    // Ten at once, then ten one after another.
    {
        // The vector keeps all ten connections open together and drops them at the end of the
        // scope, so their processes end almost at once and several exits may share one SIGCHLD.
        std::vector<connection> open;
        for (int i = 0; i < 10; ++i)
            open.push_back(connect_ready());
    }
    for (int i = 0; i < 10; ++i) {
        auto c = connect_ready();
    }
    // Reaping happens some time after a connection closes, hence the wait instead of a single
    // look.
    EXPECT_TRUE(harness::eventually(
        [&] { return harness::children(daemon_pid).empty(); }, 10000))
        << harness::children(daemon_pid).size() << " children left";
    // Ten parallel and ten successive connections make twenty, one process for each.
    EXPECT_EQ(harness::logged_children(svc->err()).size(), 20u);
    // The daemon still serves.
    auto c = connect_ready();
    EXPECT_TRUE(c.printer_list());
}

// Runs a client as `uid`/`gid` in a child process; returns the pid of the
// client process that serves it, while the connection stays open until
// `release` is written to.
struct remote_client {
    // The forked test client, not the process of the service that answers it.
    pid_t pid = -1;
    // Write end of the pipe the client blocks on. Closing it is enough to let the client go, since
    // its read then meets end of file.
    int release_fd = -1;
    pid_t served_by = -1;
    // The pipe must be closed before the wait: the other way round, the client would stay in its
    // read and waitpid would not return.
    ~remote_client()
    {
        if (release_fd >= 0)
            close(release_fd);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// The result goes into `rc` because the ASSERT macros need a void function. Callers check
// served_by afterwards, which stays -1 when an assertion ended this function early.
void start_client_as(remote_client &rc, uid_t uid, gid_t gid, const service &svc,
                     const std::vector<gid_t> &groups = {})
{
    // Counted before the fork, so that the entry for this client can be told from those of earlier
    // ones.
    size_t before = harness::logged_children(svc.err()).size();
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        // Without this the child would hold a write end of its own pipe, and closing the parent's
        // end would not wake it.
        close(release[1]);
        // Root is given up in this order because the user id has to go last. The exit codes 2, 3
        // and 4 tell which step of the child failed.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        auto c = connection::open();
        if (!c || c->handshake() != 0)
            _exit(3);
        // The printers are read from CUPS under the client's own ids.
        auto printers = c->printer_list();
        char ok = printers && !printers->empty() ? 'k' : 'e';
        if (write(ready[1], &ok, 1) != 1)
            _exit(4);
        char b;
        (void)!read(release[0], &b, 1);
        _exit(0);
    }
    // With its own write end closed, the parent's read returns 0 if the child exits early, which
    // fails the assertion below instead of hanging.
    close(ready[1]);
    close(release[0]);
    // Stored before the next assertions, so that the destructor releases and reaps the client even
    // if one of them fails.
    rc.pid = pid;
    rc.release_fd = release[1];
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    EXPECT_EQ(b, 'k') << "no printers for the client";
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::logged_children(svc.err()).size() > before; }, 5000));
    // The newest entry belongs to this client as long as no other one connects meanwhile; the
    // tests start their clients one at a time.
    rc.served_by = harness::logged_children(svc.err()).back();
}

// Splits at whitespace and merges repeats. The Uid line of /proc holds the real, effective, saved
// and file-system ids, so "0 0 0 0" becomes {"0"}, and a set of one shows that all four agree.
std::set<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::set<std::string> out;
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

TEST(Credentials, NothingOfTheStarterReachesAClientProcess)
{
    // A variable and a descriptor given to the daemon by whoever started it.
    auto svc = service::start({"-D", "-v", "debug"},
                              {"sh", "-c", "exec 7</etc/hostname; STARTER_SECRET=hunter2 exec \"$0\" \"$@\""});
    auto c = connect_ready();
    // The client process is forked after the connection, so it may take a moment to appear.
    // Exactly one is required because the first entry is used next.
    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc.pid()).size() == 1; }, 5000));
    const pid_t child = harness::children(svc.pid())[0];
    const std::string proc = "/proc/" + std::to_string(child);
    EXPECT_EQ(harness::read_file(proc + "/environ").find("STARTER_SECRET"), std::string::npos);
    EXPECT_EQ(harness::read_file(proc + "/environ").find("hunter2"), std::string::npos);
    // The counterpart of the two checks above: the daemon did receive the variable, so its absence
    // from the client process means it was removed there.
    EXPECT_NE(harness::read_file("/proc/" + std::to_string(svc.pid()) + "/environ").find("hunter2"),
              std::string::npos);
    DIR *fds = opendir((proc + "/fd").c_str());
    ASSERT_NE(fds, nullptr);
    for (dirent *e; (e = readdir(fds));) {
        // readlink adds no terminating NUL. The zeroed buffer and the length reduced by one
        // provide it.
        char target[256] = {};
        // Entries that are not links, such as "." and "..", fail here and are passed over.
        if (readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1) > 0) {
            EXPECT_STRNE(target, "/etc/hostname") << "descriptor " << e->d_name;
        }
    }
    closedir(fds);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
}

TEST(Credentials, ClientProcessTakesOnThePeer)
{
    if (!is_root())
        GTEST_SKIP() << "needs root to serve other users";
    // The daemon runs with supplementary groups that no client may keep.
    auto svc = service::start({"-D", "-v", "debug"}, {"setpriv", "--groups=4,27,100"});
    // Confirms that the daemon really has these groups; otherwise their absence from a client
    // process would prove nothing.
    ASSERT_EQ(harness::status_field(svc.pid(), "Groups"), "4 27 100");

    passwd *pw = getpwuid(NOBODY);
    ASSERT_NE(pw, nullptr);
    // Copied out at once, because getpwuid returns static storage that a later lookup may
    // overwrite.
    gid_t nobody_gid = pw->pw_gid;
    std::string nobody_home = pw->pw_dir;
    // The groups are the peer's own, whatever the group database says.
    struct row {
        const char *what;
        std::vector<gid_t> groups;
    };
    // An empty list must stay empty, without groups from the daemon or the account. In the second
    // row 4 is also one of the daemon's groups, but 27 and 100 are not the peer's and must be
    // gone.
    const row rows[] = {
        {"a peer that dropped its groups", {}},
        {"a peer with a group its account lacks", {nobody_gid, 4}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Declared inside the loop so that its destructor ends this client before the next row
        // starts another.
        remote_client rc;
        start_client_as(rc, NOBODY, nobody_gid, svc, r.groups);
        ASSERT_GT(rc.served_by, 0);
        std::string id = std::to_string(NOBODY);
        std::string gid = std::to_string(nobody_gid);
        std::set<std::string> expected_groups;
        for (gid_t g : r.groups)
            expected_groups.insert(std::to_string(g));
        EXPECT_EQ(words(harness::status_field(rc.served_by, "Uid")), std::set<std::string>{id});
        EXPECT_EQ(words(harness::status_field(rc.served_by, "Gid")), std::set<std::string>{gid});
        EXPECT_EQ(words(harness::status_field(rc.served_by, "Groups")), expected_groups);
        // The environment of the user, not the daemon's, so that the CUPS
        // library reads the user's own options.
        EXPECT_TRUE(svc.wait_log(std::to_string(rc.served_by) +
                                     ": switch_to_peer: serving user " + id + " group " + gid +
                                     " home " + nobody_home + "\n",
                                 5000))
            << svc.err();
    }
    {
        remote_client rc;
        // A root client with no supplementary groups: the ids equal the daemon's, so the missing
        // group 27 is what shows that the peer's list was taken over.
        start_client_as(rc, 0, 0, svc);
        ASSERT_GT(rc.served_by, 0);
        EXPECT_EQ(words(harness::status_field(rc.served_by, "Uid")), std::set<std::string>{"0"});
        EXPECT_EQ(words(harness::status_field(rc.served_by, "Gid")), std::set<std::string>{"0"});
        EXPECT_EQ(harness::status_field(rc.served_by, "Groups").find("27"), std::string::npos);
        // A client that is the daemon's own user keeps the environment.
        EXPECT_TRUE(svc.wait_log(std::to_string(rc.served_by) +
                                     ": switch_to_peer: serving user 0 group 0 home " +
                                     (getenv("HOME") ? getenv("HOME") : "(none)") + "\n",
                                 5000))
            << svc.err();
    }
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
}

} // namespace
