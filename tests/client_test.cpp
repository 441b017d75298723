// zozerode-client against the running service and the private CUPS.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <cups/cups.h>

#include <gtest/gtest.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

using harness::service;
using zclient::connection;

namespace {

// What one run of the client left behind. A default-made value has status -1 and empty texts,
// which is what client() returns when it cannot make its directory, so a check for 0, 1 or 2 fails
// on it.
struct result {
    // Real exit statuses run from 0 to 255, so -1 cannot be mistaken for one; it also stands for a
    // client ended by a signal.
    int status = -1;
    std::string out, err;
};

// Runs zozerode-client with `args`, capturing its output.
result client(const std::vector<std::string> &args)
{
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array. A
    // directory for each call keeps runs apart when background_client calls this from another
    // thread.
    char dir[] = "/tmp/clientXXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    // The streams are redirected in the child only; the test program's own output stays where it
    // was.
    pid_t pid = fork();
    if (pid == 0) {
        (void)!freopen(out.c_str(), "w", stdout);
        (void)!freopen(err.c_str(), "w", stderr);
        (void)!freopen("/dev/null", "r", stdin);
        // argv will hold pointers into these strings, so the vector is filled completely before
        // the first pointer is taken: a later insert could move the strings.
        std::vector<std::string> a = {ZOZERODE_CLIENT_BIN};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &s : a)
            argv.push_back(s.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the test program, which must not run or be written twice. 127 is the shell's
        // status for a command that could not be run.
        _exit(127);
    }
    int status = 0;
    // Waits without a limit, so a command that does not end by itself, such as watch, needs a
    // process of its own instead. The files are read only after this, when the client has written
    // everything.
    waitpid(pid, &status, 0);
    // The exit status has a meaning only after a normal exit; an end by a signal gives -1. The
    // texts are read here because the directory is removed next.
    result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, harness::read_file(out),
             harness::read_file(err)};
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
    return r;
}

int count_of(const std::string &text, const std::string &needle)
{
    // The search goes on one character after each match, not after its end, so matches may
    // overlap. "\nshowpage\nshowpage\n" counts as 2 for "\nshowpage\n", although both share the
    // middle line break.
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// A plain TEST, outside the fixture that starts a service, so the client has nobody to connect to.
// The message must both tell what failed and hint at the cause.
TEST(Client, ServiceNotRunning)
{
    auto r = client({"printers"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is zozerode running?"), std::string::npos);
}

// The command line alone: what is refused as usage (status 2, naming the
// bad value and what would do) and what help and version print.
#define EMPTY_FILE "/tmp/zozerode-client-empty"

// No service is started here, so each row has to be decided before the client needs a connection.
// The file rows show the same for page files: they end with the file's own error and not with
// "cannot connect".
TEST(Client, CommandLines)
{
    // Opening for output creates the file or cuts an old one to nothing, and closing at once
    // leaves it with zero bytes for the last row.
    std::ofstream(EMPTY_FILE).close();
    struct row {
        std::vector<std::string> args;
        int status;
        const char *out; // in standard output ("" for nothing asked)
        const char *err; // in standard error
    };
    // The texts are looked for as parts of the output, not compared whole. An empty string is
    // found in any text, so "" checks nothing; it does not demand that the stream is empty.
    const row rows[] = {
        {{"--version"}, 0, "zozerode-client 2.0.1.4\n", ""},
        {{"--help"}, 0, "Usage: zozerode-client COMMAND", ""},
        {{"watch", "--help"}, 0, "Usage: zozerode-client watch [--json]", ""},
        {{"caps", "--help"}, 0, "Usage: zozerode-client caps PRINTER", ""},
        {{"print", "x", "a.jpg", "--help"}, 0, "--copies N              1 to 9999", ""},
        {{}, 2, "", "no command given"},
        {{"fly"}, 2, "", "unknown command 'fly'"},
        {{"printers", "--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"print", "x", "a.jpg", "--copies"}, 2, "", "option '--copies' needs a value"},
        {{"print", "--copies", "0", "x", "a.jpg"}, 2, "",
         "--copies 0: must be a whole number from 1 to 9999"},
        {{"print", "x", "a.jpg", "--copies=10000"}, 2, "", "--copies 10000: must be"},
        {{"print", "x", "a.jpg", "--dpi", "70000"}, 2, "",
         "--dpi 70000: must be a whole number from 1 to 65535"},
        {{"print", "x", "a.jpg", "--dpi", "300x0"}, 2, "", "--dpi 0: must be"},
        {{"print", "x", "a.jpg", "--scale", "101"}, 2, "", "from 1 to 100"},
        {{"print", "x", "a.jpg", "--duplex", "sideways"}, 2, "",
         "--duplex sideways: choose long, short or none"},
        {{"print", "x", "a.jpg", "--color", "red"}, 2, "", "choose color, gray or mono"},
        {{"print", "x", "a.jpg", "--release-after", "5"}, 2, "", "--release-after needs --hold"},
        {{"print", "x", "a.jpg", "--cancel-after-page", "2"}, 2, "", "the job has 1 page"},
        {{"print", "x", "-", "-"}, 2, "", "standard input can hold one page only"},
        {{"print", "x"}, 2, "", "print needs at least one file"},
        {{"caps"}, 2, "", "caps needs a printer"},
        {{"caps", "a", "b"}, 2, "", "unexpected argument 'b'"},
        {{"surface", "x", "--hold"}, 2, "", "--hold is not an option of surface"},
        {{"watch", "--copies", "2"}, 2, "", "--copies is not an option of watch"},
        // '--' ends the options: what follows is a file, even with a dash.
        {{"print", "x", "--", "--copies"}, 1, "", "cannot read --copies: No such file or directory"},
        // Paths that are no page image: one line that says why, status 1.
        {{"print", "x", "/tmp"}, 1, "", "zozerode-client: /tmp is a directory, not a page image\n"},
        // With --json standard output carries an object all the same.
        {{"print", "--json", "x", "/tmp"}, 1, "{\n  \"error\": \"/tmp is a directory, not a page image\"\n}\n",
         "zozerode-client: /tmp is a directory, not a page image\n"},
        {{"print", "x", "/dev/null"}, 1, "", "zozerode-client: /dev/null is not a regular file\n"},
        {{"print", "x", EMPTY_FILE}, 1, "", "zozerode-client: " EMPTY_FILE " is empty\n"},
    };
    for (const auto &r : rows) {
        std::string what;
        for (const auto &a : r.args)
            what += a + " ";
        // A failure inside the loop is printed with the arguments of its row, as the line number
        // alone would be the same for all rows.
        SCOPED_TRACE(what);
        auto out = client(r.args);
        EXPECT_EQ(out.status, r.status) << out.err;
        EXPECT_NE(out.out.find(r.out), std::string::npos) << out.out;
        EXPECT_NE(out.err.find(r.err), std::string::npos) << out.err;
        // A usage error also has to point the user to the help text. Status 1 means that the
        // command line was understood but the work failed, so no such hint is asked for there.
        if (r.status == 2) {
            EXPECT_NE(out.err.find("--help'."), std::string::npos) << out.err;
        }
    }
}

// A TIFF of several pages split into TIFFs of one page each: the header
// points at the page's directory, which becomes the last; the chain is
// bounded and a broken one is told.
TEST(Client, TiffPagesSplitAndBounded)
{
    // Little-endian: header, directory at 8 (no entries, next 14), directory
    // at 14 (no entries, next 0).
    const std::vector<uint8_t> two{'I', 'I', 42, 0, 8, 0, 0, 0,  0, 0, 14, 0, 0, 0,  0, 0, 0, 0, 0, 0};
    // An empty directory takes 6 bytes: a 2-byte entry count and the 4-byte offset of the next
    // one. The first fills bytes 8 to 13 and links to 14, the second fills bytes 14 to 19 and
    // links to 0, which ends the chain.
    const auto chain = zclient::tiff_directories(two);
    EXPECT_EQ(chain.end, zclient::tiff_chain::complete);
    EXPECT_EQ(chain.directories, (std::vector<uint32_t>{8, 14}));
    // The page at 8 is already first, so the header stays and only its link in bytes 10 to 13
    // becomes 0. The file keeps its length, because the offsets inside a TIFF count from its
    // start.
    EXPECT_EQ(zclient::tiff_page(two, 8),
              (std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0}));
    // For the second page the header's offset changes from 8 to 14. The directory at 8 keeps its
    // bytes, link included, since nothing leads to it any more.
    EXPECT_EQ(zclient::tiff_page(two, 14),
              (std::vector<uint8_t>{'I', 'I', 42, 0, 14, 0, 0, 0,  0, 0, 14, 0, 0, 0,  0, 0, 0, 0, 0, 0}));
    // Offset 0 names no directory and returns the data unchanged.
    EXPECT_EQ(zclient::tiff_page(two, 0), two);
    // Big-endian, the first directory with one entry (12 bytes), next 26.
    std::vector<uint8_t> be{'M', 'M', 0, 42, 0, 0, 0, 8,  0, 1};
    // With one entry the link moves: 8 + 2 bytes of count + 12 bytes of entry = 22, so it lies in
    // bytes 22 to 25 and the next directory starts at 26.
    be.insert(be.end(), {1, 0, 0, 3, 0, 0, 0, 1, 0, 5, 0, 0});
    be.insert(be.end(), {0, 0, 0, 26,  0, 0, 0, 0, 0, 0});
    EXPECT_EQ(zclient::tiff_directories(be).directories, (std::vector<uint32_t>{8, 26}));
    auto second = be;
    // In big-endian order the low byte of the header's offset is its last, byte 7; in the
    // little-endian file above it is byte 4.
    second[7] = 26;
    EXPECT_EQ(zclient::tiff_page(be, 26), second);
    auto first = be;
    // The link of the directory at 8, cleared as the split is expected to do it.
    first[22] = first[23] = first[24] = first[25] = 0;
    EXPECT_EQ(zclient::tiff_page(be, 8), first);

    // A chain of `n` empty directories.
    auto chain_of = [](size_t n) {
        // Directory i starts at 8 + 6 * i, right behind the one before it. For n = 2 this builds
        // the same bytes as `two` above: a link to 14, then a link to 0.
        std::vector<uint8_t> t{'I', 'I', 42, 0, 8, 0, 0, 0};
        for (size_t i = 0; i < n; ++i) {
            // The last directory links to 0 and the others to their successor. The offset is then
            // written byte by byte, low byte first, so the result does not depend on the machine's
            // byte order.
            const uint32_t next = i + 1 == n ? 0 : static_cast<uint32_t>(8 + 6 * (i + 1));
            t.insert(t.end(), {0, 0, static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                               static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)});
        }
        return t;
    };
    // The bound is inclusive: 10000 directories are still a complete chain, and one more is told
    // as too many, a different end from a damaged chain.
    const auto at_bound = zclient::tiff_directories(chain_of(10000));
    EXPECT_EQ(at_bound.end, zclient::tiff_chain::complete);
    EXPECT_EQ(at_bound.directories.size(), 10000u);
    EXPECT_EQ(zclient::tiff_directories(chain_of(10001)).end, zclient::tiff_chain::too_many);

    // A directory pointing back, and one past the file's end.
    auto loop = two;
    // Byte 16 is the low byte of the second directory's link (14 + 2). It now leads back to 8, so
    // following links blindly would never end.
    loop[16] = 8;
    const auto looped = zclient::tiff_directories(loop);
    EXPECT_EQ(looped.end, zclient::tiff_chain::damaged);
    // The directories found before the break are still given, each once; the repeated 8 is not
    // added again.
    EXPECT_EQ(looped.directories, (std::vector<uint32_t>{8, 14}));
    auto past = two;
    // Byte 10 is the low byte of the first link. It now points to 100 in a file of 20 bytes, so
    // only the directory at 8 is listed.
    past[10] = 100;
    const auto cut = zclient::tiff_directories(past);
    EXPECT_EQ(cut.end, zclient::tiff_chain::damaged);
    EXPECT_EQ(cut.directories, (std::vector<uint32_t>{8}));
}

TEST(Client, HandshakeRefused)
{
    // A stand-in service that refuses every client with status 5.
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so sun_path starts with a null byte. On Linux that puts the name in the abstract
    // namespace: no file appears, and the name goes away with its socket.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, "zevi25005", 9);
    // The length is part of an abstract name: 2 bytes of family, the leading null byte and 9
    // characters make 12. Passing the size of the whole structure would bind a different,
    // null-padded name, and the client would not find it.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), 12), 0);
    // Listening starts before the client does, so its connect cannot come too early; it waits in
    // the queue until the thread accepts it.
    ASSERT_EQ(listen(server, 1), 0);
    // The peer needs a thread because client() blocks until the command has ended. The service's
    // side speaks first: it sends its handshake, reads the client's answer and only then refuses.
    // It keeps the connection until the client closes, so the refusal can be read.
    std::thread peer([&] {
        int fd = accept(server, nullptr, nullptr);
        auto c = connection::adopt(fd);
        c.send(CMD_HANDSHAKE, 0, zclient::encode_handshake(PROTO_VERSION, "2.0.1.4", 1));
        c.read(5000);
        c.send(CMD_HANDSHAKE, STATUS_BAD_VERSION, {});
        c.wait_closed(5000);
    });
    auto r = client({"printers"});
    // The thread uses `server` by reference, so it is joined before the socket is closed.
    peer.join();
    close(server);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the handshake: status 5 (the protocol version is not the service's)"),
              std::string::npos)
        << r.err;
}

// Gives each test a service of its own, started in SetUp and stopped in TearDown, so logs, clients
// and uptime begin anew. The CUPS scheduler is not restarted here: queues and jobs outlast a test,
// which is why tests remove the queues they add.
class ClientCommands : public ::testing::Test {
protected:
    // The fixtures are encoded through the bound libjpeg.
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }
    // The service starts here and not in a constructor, so that gtest has the suite's image
    // libraries bound before.
    void SetUp() override { svc.emplace(service::start({"-D", "-v", "debug"})); }
    void TearDown() override
    {
        // The service is asked to end and given up to 5 seconds, so that the next test's service
        // does not meet this one still running.
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
    }
    // Optional because there is no service before SetUp, and because a test may end this one and
    // put another with different options in its place.
    std::optional<service> svc;
};

// Reads the printer list directly over a connection of the test's own and holds the client's table
// and JSON against it, so the expected values are not written down twice. The caps and surface
// commands are then checked against known values of two queues.
TEST_F(ClientCommands, PrintersAgreeWithTheList)
{
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    ASSERT_TRUE(list);

    auto table = client({"printers"});
    ASSERT_EQ(table.status, 0) << table.err;
    auto out = client({"printers", "--json"});
    ASSERT_EQ(out.status, 0) << out.err;
    const auto json = nlohmann::json::parse(out.out);
    ASSERT_EQ(json.size(), list->size()) << out.out;
    // Columns as wide as their widest entry.
    size_t name_width = 4;
    for (const auto &p : *list)
        name_width = std::max(name_width, p.name.size());
    for (size_t i = 0; i < list->size(); ++i) {
        const auto &p = (*list)[i];
        auto caps = zclient::parse_caps(p.caps);
        ASSERT_TRUE(caps);
        char row[256];
        // The leading line break ties the match to the start of a line. "%-*s" takes its width
        // from an argument, which must be an int, hence the cast. With a width of 7 the name
        // "rawq" is followed by three blanks of padding before the two that part the columns.
        std::snprintf(row, sizeof row, "\n%-2u  %-*s  %-7s  idle ", p.id, static_cast<int>(name_width),
                      p.name.c_str(), p.is_default ? "yes" : "");
        EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
        // The entries are compared by position, so the JSON has to keep the order of the service's
        // list.
        EXPECT_EQ(json[i]["id"], p.id);
        EXPECT_EQ(json[i]["name"], p.name);
        EXPECT_EQ(json[i]["default"], p.is_default);
        EXPECT_EQ(json[i]["state"], "idle");
        EXPECT_EQ(json[i]["accepting"], true);
        // "papers" is a plain count in this object, while "resolutions" below is an array whose
        // length is compared.
        EXPECT_EQ(json[i]["papers"], caps->media.size());
        EXPECT_EQ(json[i]["resolutions"].size(), caps->resolutions.size());
    }

    auto caps = client({"caps", "generic"});
    ASSERT_EQ(caps.status, 0) << caps.err;
    EXPECT_NE(caps.out.find("media (13):"), std::string::npos) << caps.out;
    EXPECT_NE(caps.out.find("A4"), std::string::npos);
    EXPECT_NE(caps.out.find("form 'Letter'"), std::string::npos);
    // Each paper with its CUPS name beside its Windows number.
    EXPECT_NE(caps.out.find("      9 windows iso_a4_210x297mm "), std::string::npos) << caps.out;
    EXPECT_NE(caps.out.find("      1 windows na_letter_8.5x11in "), std::string::npos);
    auto caps_json = client({"caps", "--json", "generic"});
    ASSERT_EQ(caps_json.status, 0) << caps_json.err;
    const auto generic = nlohmann::json::parse(caps_json.out);
    EXPECT_EQ(generic["name"], "generic");
    ASSERT_EQ(generic["media"].size(), 13u);
    // The papers are searched rather than indexed, so their order does not matter. The width is a
    // fraction, so it is allowed half a millimetre around 210 instead of being compared exactly.
    bool a4 = false;
    for (const auto &m : generic["media"])
        a4 |= m["paper"] == 9 && m["cups_name"] == "iso_a4_210x297mm" && m["width_mm"] > 209.5 &&
              m["width_mm"] < 210.5;
    EXPECT_TRUE(a4) << caps_json.out;
    EXPECT_EQ(generic["defaults"]["form"], "Letter");
    auto surface = client({"surface", "rawq", "--dpi", "300"});
    ASSERT_EQ(surface.status, 0) << surface.err;
    // The pixels are rounded to the nearest: 210 / 25.4 * 300 = 2480.3 gives 2480, and 297 / 25.4
    // * 300 = 3507.9 gives 3508. Cutting off the fraction would give 3507.
    EXPECT_NE(surface.out.find("page          210 x 297 mm, 2480 x 3508 pixels"), std::string::npos)
        << surface.out;
    auto surface_json = client({"surface", "rawq", "--dpi", "300", "--json"});
    ASSERT_EQ(surface_json.status, 0) << surface_json.err;
    const auto sj = nlohmann::json::parse(surface_json.out);
    EXPECT_EQ(sj["printer"], "rawq");
    EXPECT_EQ(sj["page_mm"], nlohmann::json({210, 297}));
    EXPECT_EQ(sj["page_pixels"], nlohmann::json({2480, 3508}));
    EXPECT_EQ(sj["dpi"], nlohmann::json({300, 300}));
}

TEST_F(ClientCommands, WatchShowsNoticesWithTimesAndNames)
{
    char dir[] = "/tmp/watchXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Two watchers at once: one as text, one as a JSON object per line.
    const std::string out = std::string(dir) + "/out", json_out = std::string(dir) + "/json";
    // client() cannot be used here, as it returns only when the command has ended and watch runs
    // until it is signalled.
    auto watcher = [](const std::string &to, bool json) {
        pid_t pid = fork();
        if (pid == 0) {
            (void)!freopen(to.c_str(), "w", stdout);
            // execl reads its arguments up to the first null pointer. For the text watcher the
            // conditional gives that null itself, so the command is just "watch"; for the JSON
            // watcher the last argument ends the list.
            execl(ZOZERODE_CLIENT_BIN, ZOZERODE_CLIENT_BIN, "watch", json ? "--json" : nullptr,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    };
    const pid_t text_pid = watcher(out, false), json_pid = watcher(json_out, true);
    // A failed fork gives -1, and kill() with -1 further down would signal every process it may
    // reach, so the test stops here first.
    ASSERT_GE(text_pid, 0);
    ASSERT_GE(json_pid, 0);
    // The text watcher says when it is ready. A queue added before that would be no news to it,
    // and the notice waited for would not come.
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(out).find("watching") != std::string::npos; }, 5000));
    // The JSON watcher is ready once its client process serves it.
    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).size() == 2; }, 5000));
    // The child process exists as soon as the service has one for the connection, which does not
    // prove that the watcher has finished its handshake. The pause gives it time for that.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The process id in the name keeps the queue apart from one left by another run.
    const std::string queue = "watchq" + std::to_string(getpid());
    // The queue is removed only after its "added" notice was seen; otherwise a quick add and
    // remove could pass between two looks at the printers.
    ASSERT_EQ(std::system(("lpadmin -p " + queue + " -E -v file:///dev/null").c_str()), 0);
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(out).find("added") != std::string::npos; }, 6000));
    ASSERT_EQ(std::system(("lpadmin -x " + queue).c_str()), 0);
    // The two watchers get their notices independently. Both files are awaited, because the
    // signals below would cut off the slower one.
    ASSERT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(out).find("removed") != std::string::npos &&
                   harness::read_file(json_out).find("removed") != std::string::npos;
        },
        6000));
    // watch does not end by itself, so both are signalled and then collected, which leaves no
    // zombies and no writer on the files read next.
    for (pid_t pid : {text_pid, json_pid}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    const std::string text = harness::read_file(out);
    // Group 1 is the event, group 2 the printer's identifier and group 3 its name; the checks
    // below use these numbers.
    static const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "
                                 "(added|removed) (\\d+) '([^']*)'");
    // The matches hold iterators into `text`, not copies, so that string has to live, unchanged,
    // as long as they do.
    std::vector<std::smatch> notices;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        notices.push_back(*it);
    // Exactly two: a notice told twice, or one for another queue, fails here.
    ASSERT_EQ(notices.size(), 2u) << text;
    EXPECT_EQ(notices[0][1], "added");
    EXPECT_EQ(notices[1][1], "removed");
    // A printer keeps its identifier from being added to being removed, so a reader can match the
    // two notices by it.
    EXPECT_EQ(notices[0][2], notices[1][2]);
    EXPECT_EQ(notices[0][3], queue);
    EXPECT_EQ(notices[1][3], queue);

    // Standard output holds nothing but the notices.
    std::istringstream json_lines(harness::read_file(json_out));
    std::vector<nlohmann::json> events;
    // Each line is parsed alone, so an object spread over several lines, or a line of plain text,
    // makes the parser throw and the test fail.
    for (std::string l; std::getline(json_lines, l);)
        events.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "added");
    EXPECT_EQ(events[1]["event"], "removed");
    for (const auto &e : events) {
        EXPECT_EQ(e["name"], queue);
        // The identifier is a number in the JSON and text in the other watcher's notice, so it is
        // turned into text. Both watchers must have been told the same one.
        EXPECT_EQ(std::to_string(e["id"].get<unsigned>()), notices[0][2].str());
        // The last 12 characters are the time with milliseconds: 8 for hours, minutes and seconds
        // with their colons, then a point and 3 digits.
        EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(),
                                     std::regex("\\d{4}-\\d{2}-\\d{2} [0-9:.]{12}")));
    }
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
}

// The first half counts two clients of different users; the status command's own visit is not
// among them. The second half runs a second service out of this client's reach and expects it to
// be left out.
TEST_F(ClientCommands, StatusNamesTheServiceAndItsClients)
{
    // One client process of root's, held open, and one of nobody's.
    auto held = connection::open();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->handshake(), 0);
    pid_t nobody = fork();
    if (nobody == 0) {
        // The order matters: after setuid the process is no longer root and could change neither
        // its groups nor its group id. 65534 is the usual number of nobody.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        // The connection is opened only after the change of user, so that it belongs to nobody and
        // not to root.
        auto c = connection::open();
        if (!c || c->handshake() != 0)
            _exit(1);
        // Keeps the process, and with it the connection, until the test kills it. If it ended
        // earlier, the service would have one client less to report.
        pause();
        _exit(0);
    }
    // The service has one child process for each connection; two of them mean that root's and
    // nobody's are both in place.
    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).size() == 2; }, 5000));
    auto r = client({"status"});
    kill(nobody, SIGKILL);
    waitpid(nobody, nullptr, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("service     zozerode 2.0.1.4 (protocol 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("process     " + std::to_string(svc->pid()) + ", up "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("clients     2: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" root"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" nobody"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\njobs        0 active in CUPS\n"), std::string::npos) << r.out;
    // cupsServer() is asked in the test process. The client inherits the same environment, so both
    // name the same scheduler.
    EXPECT_NE(r.out.find(std::string("\ncups        ") + cupsServer() + ": answering\n"), std::string::npos) << r.out;

    // As JSON; and of the daemon this client reaches alone: another
    // service in another network namespace is not counted.
    const pid_t other = fork();
    if (other == 0) {
        // Its own socket and its own lock file; the program opened first,
        // as it may lie under the /tmp that is then hidden.
        const int program = open(ZOZERODE_BIN, O_RDONLY);
        // Abstract socket names belong to a network namespace, so the second service can bind the
        // same name in its own. The mounts are made private before the tmpfs ones, or these would
        // spread to the namespace that the test runs in.
        if (program < 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0 ||
            mount("tmpfs", "/run/zozerode", "tmpfs", 0, nullptr) != 0)
            _exit(1);
        char *const args[] = {const_cast<char *>(ZOZERODE_BIN), const_cast<char *>("-D"), nullptr};
        // Runs the program through the open descriptor, which still works when its path is hidden.
        // The _exit after it is reached only on failure, and the check for an early end then sees
        // it.
        fexecve(program, args, environ);
        _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // With WNOHANG waitpid returns 0 while the child runs and its id once it has ended, so this
    // tells a service that failed to start without waiting for one that runs.
    ASSERT_NE(waitpid(other, nullptr, WNOHANG), other) << "the other service did not start";
    auto j = client({"status", "--json"});
    kill(other, SIGTERM);
    waitpid(other, nullptr, 0);
    ASSERT_EQ(j.status, 0) << j.err;
    const auto status = nlohmann::json::parse(j.out);
    EXPECT_EQ(status["version"], "2.0.1.4");
    EXPECT_EQ(status["pid"], svc->pid());
    EXPECT_GE(status["uptime_s"].get<long long>(), 0);
    // Nobody's process has been killed by now, so only the connection in `held` is left. It stays
    // open because `held` lives to the end of the test.
    ASSERT_EQ(status["clients"].size(), 1u) << j.out << " (the held connection of root's)";
    EXPECT_EQ(status["clients"][0]["user"], "root");
    EXPECT_EQ(status["active_jobs"], 0);
}

// Goes from a job that succeeds, through one that CUPS refuses and one with settings that are left
// out, to command lines that fail. All use one queue made for the test, so its first job is the
// only one in it when the jobs are counted.
TEST_F(ClientCommands, PrintTwoPagesAndErrors)
{
    char dir[] = "/tmp/pagesXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string a = std::string(dir) + "/a.jpg", b = std::string(dir) + "/b.tif",
                text = std::string(dir) + "/notes.txt";
    fixtures::write_file(a, fixtures::encode_jpeg(fixtures::pattern(31, 17, 3), 31, 17, 3));
    fixtures::write_file(b, fixtures::encode_tiff(fixtures::pattern(8, 8, 3), 8, 8, 3, true));
    // A readable file with content that is no image, so that it is refused for its bytes and not
    // for being empty or missing.
    fixtures::write_file(text, {'h', 'e', 'l', 'l', 'o'});

    // A name longer than any column would have been made for.
    const std::string queue = "client-queue-with-a-rather-long-name-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("lpadmin -p " + queue +
                           " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd").c_str()),
              0);
    auto r = client({"print", queue, a, b, "--copies", "2", "--paper", "A4", "--tray", "manual"});
    EXPECT_EQ(r.status, 0) << r.err;
    cups_job_t *jobs = nullptr;
    // All jobs are asked for, not just active ones, because this one may already have completed.
    // The 0 stands for the jobs of every user.
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    ASSERT_EQ(n, 1);
    // The number is copied out before the array that holds it is freed.
    const int id = jobs[0].id;
    cupsFreeJobs(n, jobs);
    // The outcome names the CUPS job as lp does.
    EXPECT_NE(r.out.find("job completed (" + queue + "-" + std::to_string(id) + "): 2 pages"),
              std::string::npos)
        << r.out;
    char name[32];
    // The name of the first document of a job in the CUPS spool, with the number padded to five
    // digits: job 42 has d00042-001.
    std::snprintf(name, sizeof name, "/spool/d%05d-001", id);
    std::string doc = harness::read_file(std::string(CUPS_SANDBOX_DIR) + name);
    // Two pages give two showpage lines although two copies were asked for: the copies are left to
    // CUPS and the pages are not repeated in the document.
    EXPECT_EQ(count_of(doc, "\nshowpage\n"), 2);
    // The trailer is 17 bytes long, 11 for the page count's line and 6 for the end line, so
    // finding it at size - 17 means that nothing follows it.
    EXPECT_EQ(doc.rfind("%%Pages: 2\n%%EOF\n"), doc.size() - 17);

    // A job CUPS refuses is reported as failed, with exit status 1; the
    // printers table shows the queue as it is.
    ASSERT_EQ(std::system(("cupsdisable " + queue + " && cupsreject " + queue).c_str()), 0);
    auto refused = client({"print", queue, a});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("job failed (no CUPS job): CUPS refused or failed the job (status 8): '" +
                               queue + "' is not accepting jobs"),
              std::string::npos)
        << refused.out;
    auto table = client({"printers"});
    const std::string header = table.out.substr(0, table.out.find('\n'));
    // Finds the queue's name, then goes back to the line break before it; the line starts one
    // character later.
    const size_t line_start = table.out.rfind('\n', table.out.find(queue)) + 1;
    const std::string queue_row =
        table.out.substr(line_start, table.out.find('\n', line_start) - line_start);
    // The alignment is checked by offsets: the state must start in the row where its heading
    // starts in the header. A column of fixed width would be pushed right by this long name and
    // fail.
    EXPECT_EQ(queue_row.find("stopped, not accepting"), header.find("STATE")) << table.out;
    EXPECT_EQ(queue_row.find(queue), header.find("NAME")) << table.out;
    // Takes the refusal back, as the rest of the test prints on this queue again.
    ASSERT_EQ(std::system(("cupsenable " + queue + " && cupsaccept " + queue).c_str()), 0);

    // A page from standard input, and settings the printer does not take:
    // each named in a warning, the job printed without them.
    {
        // A shell line instead of client(), because that gives the command an empty standard
        // input. Here "-" reads the first page from the JPEG, and the warnings go to a file of
        // their own.
        const std::string cmd = std::string(ZOZERODE_CLIENT_BIN) + " print " + queue + " - " + b +
                                " --duplex long --dpi 1200 2>" + dir + "/warn <" + a;
        // Settings that are left out are only warned about, so the exit status is still 0.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        const std::string warnings = harness::read_file(std::string(dir) + "/warn");
        EXPECT_NE(warnings.find("warning: --duplex: printer '" + queue +
                                "' prints on one side only; not sent to CUPS"),
                  std::string::npos)
            << warnings;
        EXPECT_NE(warnings.find("warning: --dpi 1200: printer '" + queue + "' offers "),
                  std::string::npos)
            << warnings;
    }

    struct row {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // Status 1 is for names and files that turn out wrong when looked up, status 2 for a command
    // line that is wrong in itself, whatever the printer. The messages end in a list of what could
    // have been chosen, so only their beginnings are compared.
    const row rows[] = {
        {{"print", "no-such-printer", a}, 1, "unknown printer 'no-such-printer'; the service offers "},
        {{"print", queue, std::string(dir) + "/missing.jpg"}, 1, "cannot read "},
        {{"print", queue, text}, 1, "is not a JPEG or TIFF image"},
        {{"print", queue, a, "--paper", "Tabloid Extra"}, 1,
         "has no paper 'Tabloid Extra'; its papers: "},
        {{"print", queue, a, "--paper", "999"}, 1, "has no paper number 999; its papers: "},
        {{"print", queue, a, "--tray", "7"}, 1, "has no tray 7; its trays: "},
        {{"print", queue, a, "--duplex", "sideways"}, 2, "--duplex sideways: choose long, short or none"},
        {{"caps"}, 2, "caps needs a printer"},
    };
    for (const auto &e : rows) {
        auto out = client(e.args);
        EXPECT_EQ(out.status, e.status) << e.message;
        EXPECT_NE(out.err.find(e.message), std::string::npos) << out.err;
    }
    auto unknown = client({"caps", "no-such-printer"});
    EXPECT_NE(unknown.err.find("'generic'"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("(see 'zozerode-client printers')"), std::string::npos);
    (void)!std::system(("lpadmin -x " + queue + "; rm -rf " + std::string(dir)).c_str());
}

// Runs zozerode-client in a thread of its own, while the test acts on CUPS.
struct background_client {
    // The thread starts in the initializer and writes to `r` through `this`, so the object must
    // stay at its place while the thread runs.
    explicit background_client(std::vector<std::string> args)
        : thread([this, args] { r = client(args); })
    {
    }
    // Has to be called once before the object goes, as destroying a std::thread that was not
    // joined ends the program. The join also makes the result written by the other thread readable
    // here.
    result wait()
    {
        thread.join();
        return r;
    }
    // Declared before the thread on purpose: members are built in this order, and the thread may
    // write the result as soon as it starts.
    result r;
    std::thread thread;
};

// The print command as lp users expect it: the job named at once, every
// page of a TIFF of several, the reason of a failure in the image's
// numbers or CUPS's words, and held jobs that CUPS can release or cancel.
TEST_F(ClientCommands, PrintTellsWhyAndHoldsLikeLp)
{
    // The fixture's service is ended and waited for before another one starts with an added
    // option; TearDown later stops whichever service is in `svc`.
    svc->signal(SIGTERM);
    svc->wait_exit(5000);
    svc.reset();
    svc.emplace(service::start({"-D", "-v", "debug", "-f", "hex"}));
    char dir[] = "/tmp/whyXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string queue = "whyq" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    // Letter in points of 1/72 inch: 8.5 * 72 = 612 and 11 * 72 = 792.
    constexpr ps_page_area LETTER{612, 792, false};

    // Ten pages, each of its own colour.
    std::vector<std::vector<uint8_t>> pixels;
    // Page p is filled with the value 20 * p + 7, from 7 to 187, the same in all three channels
    // and so a grey. Neighbours are 20 apart, far more than the tolerance of 2 below, so pages
    // that are swapped or repeated show up.
    for (int p = 0; p < 10; ++p)
        pixels.push_back(std::vector<uint8_t>(5 * 4 * 3, static_cast<uint8_t>(20 * p + 7)));
    fixtures::write_file(d + "/ten.tif", fixtures::encode_multipage_tiff(pixels, 5, 4, true));
    const auto good = fixtures::encode_jpeg(fixtures::pattern(31, 17, 3), 31, 17, 3);
    fixtures::write_file(d + "/a.jpg", good);
    auto cut = fixtures::encode_jpeg(fixtures::photo(64, 48), 64, 48, 3, 85);
    // Keeps the first 60 percent of the file: it still starts as a JPEG, but its image data ends
    // too early.
    cut.resize(cut.size() * 6 / 10);
    fixtures::write_file(d + "/cut.jpg", cut);
    // The header claims 14033 x 19850, about 278.6 million pixels, while just 12 bytes of pixels
    // are given. The expected answer names the size, so the page has to be refused by its
    // dimensions and not by its missing data.
    fixtures::write_file(d + "/a3.tif", fixtures::encode_tiff(std::vector<uint8_t>(12, 0), 14033, 19850, 3, false));

    // The number of the queue's newest job, or 0 when it has none yet, so that "greater than
    // before" also works for the first job.
    auto last_job = [&] { return printing::jobs_of(queue).empty() ? 0 : printing::jobs_of(queue).back().id; };
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out; // "N" for the job's id in CUPS
    };
    const row rows[] = {
        {{"print", queue, d + "/ten.tif"}, 0, "request id is " + queue + "-N (10 pages)\njob completed (" + queue + "-N): 10 pages"},
        {{"print", queue, d + "/a.jpg", d + "/a3.tif"}, 1,
         "job failed (" + queue + "-N): a page is larger than the service prints (status 10): page 2 (" + d +
             "/a3.tif): 14033 x 19850 pixels, more than the 150 million allowed\n"},
        {{"print", queue, d + "/cut.jpg"}, 1,
         "job failed (" + queue + "-N): a page is damaged or not a JPEG or TIFF image (status 7): page 1 (" + d +
             "/cut.jpg): damaged JPEG (Premature end of JPEG file)\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args.back());
        const int before = last_job();
        auto out = client(r.args);
        EXPECT_EQ(out.status, r.status) << out.err;
        const int id = last_job();
        // Makes sure that the number belongs to the job just sent; a client that created none
        // would otherwise be compared with an older job.
        ASSERT_GT(id, before);
        std::string expected = r.out;
        // Puts the real number in for each "-N"; the first row has two. The replacement is a dash
        // and digits, so it makes no new match and the loop ends.
        for (size_t at; (at = expected.find("-N")) != std::string::npos;)
            expected.replace(at, 2, "-" + std::to_string(id));
        EXPECT_NE(out.out.find(expected), std::string::npos) << out.out;
        if (r.status == 0) {
            // Each page of the TIFF in its order, as the service prints one.
            std::vector<std::string> texts;
            // The expected document is built from the same pixels, each page encoded as a TIFF of
            // its own. Splitting the ten-page file must lead to the very same bytes, in the same
            // order.
            for (const auto &p : pixels)
                texts.push_back(printing::page_text(fixtures::encode_tiff(p, 5, 4, 3, false), LETTER));
            const std::string doc = printing::spooled(id);
            EXPECT_EQ(doc, printing::document(texts));
            // And as printed: ten pages, each of its page's grey.
            fixtures::write_file(d + "/ten.ps", std::vector<uint8_t>(doc.begin(), doc.end()));
            // The document is also rendered, at 10 dots per inch to keep it small, with one file
            // for each page: page01.ppm, page02.ppm and so on.
            ASSERT_EQ(printing::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r10 -sOutputFile=" + d +
                                    "/page%02d.ppm " + d + "/ten.ps"),
                      0);
            for (int p = 0; p < 10; ++p) {
                char name[32];
                std::snprintf(name, sizeof name, "/page%02d.ppm", p + 1);
                std::istringstream ppm(harness::read_file(d + name));
                // "P6", a comment line, "W H", "255", one blank, the pixels.
                std::string magic, comment;
                int w = 0, h = 0, max = 0;
                ppm >> magic >> std::ws;
                // The comment line is optional in this format, so it is skipped only if there is
                // one; otherwise the next number would fail to read.
                if (ppm.peek() == '#')
                    std::getline(ppm, comment);
                ppm >> w >> h >> max;
                // Exactly one blank parts the header from the pixels. Skipping all white space
                // here could swallow pixel bytes that happen to have the value of a blank or a
                // line break.
                ppm.get();
                ASSERT_EQ(magic, "P6") << name;
                ASSERT_GT(w * h, 0) << name;
                // These iterators take every byte as it is, while reading with >> would drop those
                // that look like white space.
                std::string pixels((std::istreambuf_iterator<char>(ppm)), std::istreambuf_iterator<char>());
                // Three bytes for each pixel. This has to hold before the centre is indexed below.
                ASSERT_EQ(pixels.size(), static_cast<size_t>(w) * h * 3) << name;
                // The offset of the middle pixel: whole rows above it plus its column, times 3. On
                // a sheet of 85 x 110 pixels that is (55 * 85 + 42) * 3 = 14151.
                const size_t centre = (static_cast<size_t>(h / 2) * w + w / 2) * 3;
                // The cast matters where char is signed: a grey of 187 would be read as -69 there.
                // The small tolerance leaves room for rounding in the rendering.
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(static_cast<uint8_t>(pixels[centre + c]), 20 * p + 7, 2) << name;
            }
            // A file that does not exist reads as empty, so a length of 0 means that no eleventh
            // page was written.
            EXPECT_FALSE(harness::read_file(d + "/page11.ppm").size()) << "an eleventh page";
        }
    }

    // The same outcome for scripts: one JSON object on standard output.
    {
        auto out = client({"print", queue, d + "/cut.jpg", "--json"});
        EXPECT_EQ(out.status, 1);
        // Standard output must parse as one object, so with --json the line with the request id
        // goes to standard error, where it is checked below.
        const auto j = nlohmann::json::parse(out.out);
        EXPECT_EQ(j["job"], queue + "-" + std::to_string(last_job()));
        EXPECT_EQ(j["status"], STATUS_BAD_PAGE);
        EXPECT_EQ(j["pages"], 1);
        EXPECT_EQ(j["reason"], "page 1 (" + d + "/cut.jpg): damaged JPEG (Premature end of JPEG file)");
        EXPECT_NE(out.err.find("request id is " + queue + "-"), std::string::npos) << out.err;
    }

    // Held: named at once, held in CUPS with its pages, released there.
    {
        const int before = last_job();
        // Runs in the background because the command waits while its job is held, and the test has
        // to act on CUPS meanwhile.
        background_client held({"print", queue, d + "/a.jpg", d + "/ten.tif", "--hold", "--release-after", "120"});
        // The client is still waiting, so its output cannot be read yet; the job's number is taken
        // from CUPS as soon as a new job shows up.
        ASSERT_TRUE(harness::eventually([&] { return last_job() > before; }, 10000));
        const int id = last_job();
        ASSERT_TRUE(printing::wait_state(queue, id, IPP_JSTATE_HELD, 10000));
        // Once the document is whole in CUPS: the service has answered.
        ASSERT_TRUE(svc->wait_log("job_id " + std::to_string(id) + " complete, held in CUPS", 10000)) << svc->err();
        // The release comes from outside the client, as a user of lp would do it, and the client
        // has to notice it.
        ASSERT_EQ(printing::run("lp -i " + std::to_string(id) + " -H resume"), 0);
        const result r = held.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string name = queue + "-" + std::to_string(id);
        // Compared whole, so that no further line may appear. The pages add up over both files: 1
        // of the JPEG and 10 of the TIFF.
        EXPECT_EQ(r.out, "request id is " + name + " (11 pages)\n" + name + " released in CUPS\njob completed (" + name +
                             "): 11 pages on '" + queue + "' accepted by CUPS\n");
        EXPECT_TRUE(printing::wait_state(queue, id, IPP_JSTATE_COMPLETED, 20000));
        EXPECT_EQ(count_of(printing::spooled(id), "\nshowpage\n"), 11);
        EXPECT_TRUE(svc->wait_log(name + ": job ", 5000));
        // The count is taken after the line has been waited for, and must be 1: a held job gets
        // one closing line in the log, not another one for its release.
        EXPECT_EQ(count_of(svc->err(), name + ": job "), 1) << svc->err();
    }
    // Held, and cancelled in CUPS: the client tells at once.
    {
        const int before = last_job();
        background_client held({"print", queue, d + "/a.jpg", "--hold", "--release-after", "120"});
        ASSERT_TRUE(harness::eventually([&] { return last_job() > before; }, 10000));
        const int id = last_job();
        const std::string name = queue + "-" + std::to_string(id);
        ASSERT_TRUE(svc->wait_log("job_id " + std::to_string(id) + " complete, held in CUPS", 10000)) << svc->err();
        ASSERT_EQ(printing::run("cancel " + std::to_string(id)), 0);
        // The test cancels the job itself, so the client must come back with a failure and status
        // 9, STATUS_JOB_CANCELED, rather than wait on for a release.
        const result r = held.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("job failed (" + name + "): cancelled or aborted in CUPS while held (status 9)"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(svc->wait_log(name + ": job ", 5000));
        EXPECT_NE(svc->err().find(name + ": job "), std::string::npos);
        EXPECT_EQ(count_of(svc->err(), name + ": job "), 1) << svc->err();
        EXPECT_EQ(svc->err().find("is not held"), std::string::npos);
    }
    printing::run("lpadmin -x " + queue + "; rm -rf " + d);
}

// A time-out before the job's end: the client names the job, which goes on
// and prints whole.
// A job on a stopped queue is accepted by CUPS and waits there: told as
// queued, with the printer's reason, by the client and in the service's
// line; never as printed. It prints once the queue is started again.
TEST_F(ClientCommands, JobOnAStoppedQueueIsToldAsQueued)
{
    ASSERT_EQ(printing::run("lpadmin -p stoppedq -E -v file:///dev/null"), 0);
    // The queue is stopped but still accepts jobs, and -r gives the reason that both the client
    // and the log must repeat.
    ASSERT_EQ(printing::run("cupsdisable -r 'jam in tray 2' stoppedq"), 0);
    char dir[] = "/tmp/stoppedXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string page = std::string(dir) + "/page.jpg";
    fixtures::write_file(page, fixtures::encode_jpeg(fixtures::pattern(40, 30, 3), 40, 30, 3));
    auto r = client({"print", "stoppedq", page});
    // A job that waits in CUPS counts as success for the client: the document was taken whole,
    // which is what STATUS_OK stands for.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The brackets of the text are escaped; the one group left catches the job's number, which is
    // used to follow the job in the log and in CUPS.
    const std::regex told("job queued \\(stoppedq-([0-9]+)\\): 1 page on 'stoppedq' accepted by CUPS, waiting: "
                          "the printer is stopped: jam in tray 2 \\(paused\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, told)) << r.out;
    const int id = std::stoi(m[1].str());
    // The closing line is awaited first, so that the two searches after it look at a log that
    // already holds it. The second one makes sure that the job is not also told as printed.
    EXPECT_TRUE(svc->wait_log("stoppedq-" + std::to_string(id) + ": job ", 5000));
    EXPECT_NE(svc->err().find("queued (accepted by CUPS; the printer is stopped): jam in tray 2 (paused)"),
              std::string::npos)
        << svc->err();
    EXPECT_EQ(svc->err().find("stoppedq', 1 page, printed"), std::string::npos) << svc->err();
    EXPECT_EQ(printing::run("cupsenable stoppedq"), 0);
    EXPECT_TRUE(printing::wait_state("stoppedq", id, IPP_JSTATE_COMPLETED, 30000));
    printing::run("lpadmin -x stoppedq");
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
}

// zozerode-client started in the background, its output in files.
struct running_client {
    // Stays -1 when the directory could not be made or fork failed, and the destructor then
    // signals nothing.
    pid_t pid = -1;
    std::string dir;
    explicit running_client(const std::vector<std::string> &args)
    {
        char tmpl[] = "/tmp/clientXXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        pid = fork();
        if (pid == 0) {
            (void)!freopen((dir + "/out").c_str(), "w", stdout);
            (void)!freopen((dir + "/err").c_str(), "w", stderr);
            (void)!freopen("/dev/null", "r", stdin);
            setvbuf(stdout, nullptr, _IONBF, 0);
            std::vector<std::string> a = {ZOZERODE_CLIENT_BIN};
            a.insert(a.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &x : a)
                argv.push_back(x.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~running_client()
    {
        // A status still below -1 means that the process was never collected, so it is killed and
        // reaped here. After a successful wait() its number may already belong to another process
        // and must not be signalled.
        if (pid > 0 && status < -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        (void)!std::system(("rm -rf " + dir).c_str());
    }
    // Reads the file anew at each call, so a test can look at the output while the client is still
    // running.
    std::string out() const { return harness::read_file(dir + "/out"); }
    std::string err() const { return harness::read_file(dir + "/err"); }
    // Its exit status once it has ended within `ms`.
    std::optional<int> wait(int ms)
    {
        int st = 0;
        // Looks again and again without blocking until the time is up. When it is, the process
        // goes on running and `status` keeps its value, which leaves the clean-up to the
        // destructor.
        if (!harness::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms))
            return std::nullopt;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status;
    }
    // -2 means not collected yet. It differs from the -1 that wait() stores for an end by a
    // signal, and the destructor relies on that.
    int status = -2;
};

// --timeout bounds the whole wait from the request id on. A scheduler that
// stops once the job exists: with all its pages sent the job goes on in
// CUPS, and prints once the scheduler does; with pages still unsent the
// job is cancelled. Either way the client ends in its time, exit status 3.
TEST_F(ClientCommands, TimeOutBoundsTheWholeWait)
{
    char dir[] = "/tmp/slowXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string small = std::string(dir) + "/small.jpg", large = std::string(dir) + "/large.tif";
    fixtures::write_file(small, fixtures::encode_jpeg(fixtures::pattern(40, 30, 3), 40, 30, 3));
    // A megabyte and more of rows each, more than the sockets hold.
    fixtures::write_file(large, fixtures::encode_tiff(fixtures::photo(700, 600), 700, 600, 3, false));
    // The scheduler is stopped and continued by signals below. While stopped it keeps its sockets
    // but answers nothing, which is how the test makes CUPS hang rather than fail.
    const pid_t cupsd = std::stoi(harness::read_file(CUPS_SANDBOX_DIR "/cupsd.pid"));
    struct row {
        const char *what;
        std::vector<std::string> files;
        std::string told;
        ipp_jstate_t then;
    };
    const row rows[] = {
        {"all pages sent", {small}, " goes on in CUPS", IPP_JSTATE_COMPLETED},
        {"pages unsent", {large, large, large}, " is cancelled as the connection ends", IPP_JSTATE_CANCELED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"print", "generic"};
        args.insert(args.end(), r.files.begin(), r.files.end());
        args.insert(args.end(), {"--timeout", "2"});
        // The log grows over both rows, so the new job is recognised by a higher count and not by
        // the line being there, which the first row's job already wrote.
        const size_t jobs_before = count_of(svc->err(), "doc_start: job_id ");
        running_client c(args);
        // The client process is held up once the job exists, so that none
        // of its pages can have gone to CUPS when the scheduler stops.
        ASSERT_TRUE(harness::eventually(
            [&] { return count_of(svc->err(), "doc_start: job_id ") > static_cast<int>(jobs_before); }, 20000))
            << svc->err();
        // One child means that the process of the previous row's connection is gone, so the one
        // stopped next is the one that serves this client.
        const auto kids = harness::children(svc->pid());
        ASSERT_EQ(kids.size(), 1u);
        ASSERT_EQ(kill(kids[0], SIGSTOP), 0);
        // The time-out runs from the request id, so the client must have printed it before the
        // scheduler is stopped.
        ASSERT_TRUE(harness::eventually([&] { return c.out().find("request id is generic-") != std::string::npos; },
                                        20000))
            << c.out() << c.err();
        // The scheduler is stopped first and the client's process continued after it; the other
        // way round, pages could reach CUPS in between.
        ASSERT_EQ(kill(cupsd, SIGSTOP), 0);
        ASSERT_EQ(kill(kids[0], SIGCONT), 0);
        const auto stopped = std::chrono::steady_clock::now();
        // The time-out is 2 seconds, and one more is allowed for ending. Without an end in that
        // time the result is empty and the assertion below reports it.
        const auto status = c.wait(3000);
        const auto took = std::chrono::steady_clock::now() - stopped;
        // Continued before any check that can leave the test, as a scheduler left stopped would
        // hang every test after this one.
        ASSERT_EQ(kill(cupsd, SIGCONT), 0);
        ASSERT_TRUE(status) << "no end within the time-out and a second: " << c.out() << c.err();
        EXPECT_EQ(*status, 3) << c.out() << c.err();
        EXPECT_LT(took, std::chrono::seconds(3));
        const std::string out = c.out();
        // 22 is the length of "request id is generic-", so the number starts there; atoi stops at
        // the blank behind it.
        const size_t at = out.find("request id is generic-") + 22;
        const int id = std::atoi(out.c_str() + at);
        ASSERT_GT(id, 0) << out;
        EXPECT_NE(c.err().find("generic-" + std::to_string(id) + r.told), std::string::npos) << c.err();
        // Checked with the scheduler running again: the job whose pages were all sent completes,
        // and the one with pages unsent is cancelled.
        EXPECT_TRUE(printing::wait_state("generic", id, r.then, 90000)) << svc->err();
    }
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
}

// A service whose scheduler is down: the client names the scheduler and
// the system's words for the failed connect, and so does the service's log.
TEST(Client, UnreachableSchedulerIsNamed)
{
    // A socket left behind by a scheduler that has ended: refused.
    mkdir("/tmp/stale-scheduler", 0755);
    const std::string stale = "/tmp/stale-scheduler/cups.sock";
    // bind fails when the path already exists, so a socket left by an earlier run is removed
    // first.
    unlink(stale.c_str());
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    // bind creates the socket file and close does not remove it. With nobody listening, a connect
    // to it is refused, while the first row's path, which does not exist, gives the other error.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(s);
    const struct {
        std::string server, words;
    } rows[] = {{"/tmp/no-scheduler/cups.sock", "No such file or directory"}, {stale, "Connection refused"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.server);
        // The service gets the address through its own environment; the client gets it from the
        // test process, changed just below, as it inherits that environment.
        auto svc = service::start({"-D", "-v", "info", "--own-scans"}, {}, true, {"CUPS_SERVER=" + row.server});
        const char *saved = std::getenv("CUPS_SERVER");
        // Copied because setenv may make the pointer from getenv invalid. Afterwards `saved` only
        // tells whether there was a value at all.
        const std::string old = saved ? saved : "";
        setenv("CUPS_SERVER", row.server.c_str(), 1);
        auto r = client({"printers"});
        // The service's own facts all the same, and CUPS's state its line.
        auto st = client({"status"});
        // The environment is shared by the whole test program, so it is put back as it was, unset
        // included, or later tests would look for CUPS at this address.
        if (saved)
            setenv("CUPS_SERVER", old.c_str(), 1);
        else
            unsetenv("CUPS_SERVER");
        // The same unreachable scheduler fails one command and not the other: printers needs the
        // handshake, while status still succeeds with what it can tell without it and gives the
        // version as unknown.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the service ended the connection before its handshake: CUPS at " + row.server +
                             " cannot be reached (" + row.words + ")"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(st.status, 0) << st.err;
        EXPECT_NE(st.out.find("service     zozerode, version unknown"), std::string::npos) << st.out;
        EXPECT_NE(st.out.find("process     " + std::to_string(svc.pid()) + ", up "), std::string::npos) << st.out;
        EXPECT_NE(st.out.find("\ncups        " + row.server + ": cannot be reached (" + row.words + ")\n"),
                  std::string::npos)
            << st.out;
        EXPECT_TRUE(harness::wait_log_not_of_reader(
            svc, "unable to enumerate: CUPS at " + row.server + ": " + row.words + "\n", 5000))
            << svc.err();
        svc.signal(SIGTERM);
        svc.wait_exit(5000);
    }
}

// A paper by its Windows number, its form name in any letter case, its
// CUPS name and its PWG name: each the same A4.
TEST_F(ClientCommands, PaperByEveryName)
{
    char dir[] = "/tmp/paperXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string a = std::string(dir) + "/a.jpg";
    fixtures::write_file(a, fixtures::encode_jpeg(fixtures::pattern(9, 5, 3), 9, 5, 3));
    for (const char *paper : {"9", "A4", "a4", "iso_a4_210x297mm", "ISO_A4_210X297MM"}) {
        SCOPED_TRACE(paper);
        // The queue is shared with other tests, so the number of jobs before is what the new job
        // is counted against.
        const int before = static_cast<int>(printing::jobs_of("generic").size());
        auto r = client({"print", "generic", a, "--paper", paper});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto jobs = printing::jobs_of("generic");
        ASSERT_EQ(static_cast<int>(jobs.size()), before + 1);
        // The printed job is asked for its media, since a paper that was merely accepted could
        // still be the wrong one. All five spellings have to end in the same name.
        EXPECT_EQ(printing::job_attributes(jobs.back().id)["media"], "iso_a4_210x297mm");
    }
    // Custom sizes within the range of the printer's papers, and just past
    // it in whole millimetres: generic's run from 98.4 x 190.5 mm (Monarch)
    // to 297.0 x 431.8 mm (A3 wide, Tabloid long).
    const std::string range = "printer 'generic' takes sizes from 98.4 x 190.5 mm to 297.0 x 431.8 mm";
    // The first two sizes lie just inside the range, and the next four each break one bound only:
    // 98 is below 98.4, 190 below 190.5, 298 above 297.0 and 432 above 431.8. So a bound that is
    // not checked cannot hide behind another.
    struct size_case {
        const char *paper;
        int status;
    } const sizes[] = {
        {"99x191mm", 0}, {"297x431mm", 0}, {"98x191mm", 2}, {"99x190mm", 2}, {"298x431mm", 2},
        {"297x432mm", 2}, {"1x1mm", 2}, {"5000x5000mm", 2},
    };
    for (const auto &c : sizes) {
        auto out = client({"print", "generic", a, "--paper", c.paper});
        EXPECT_EQ(out.status, c.status) << c.paper << ": " << out.err;
        // A size out of range is a usage error, and the message has to give the range that would
        // do.
        if (c.status == 2) {
            EXPECT_NE(out.err.find("--paper " + std::string(c.paper) + ": " + range), std::string::npos)
                << out.err;
        }
    }
    // A PWG name of a size the printer has no paper of.
    auto r = client({"print", "generic", a, "--paper", "iso_a0_841x1189mm"});
    // Status 1 and not 2: a PWG name is looked up among the printer's papers like any other name
    // and is not taken as a custom size, so the answer lists the papers instead of the range.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no paper 'iso_a0_841x1189mm'; its papers: "), std::string::npos) << r.err;
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
}

} // namespace
