// zozerode-client against the running service and the private CUPS.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <cups/cups.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

using harness::service;
using zclient::connection;

namespace {

struct result {
    int status = -1;
    std::string out, err;
};

// Runs zozerode-client with `args`, capturing its output.
result client(const std::vector<std::string> &args)
{
    char dir[] = "/tmp/clientXXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        freopen("/dev/null", "r", stdin);
        std::vector<std::string> a = {ZOZERODE_CLIENT_BIN};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, harness::read_file(out),
             harness::read_file(err)};
    std::system(("rm -rf " + std::string(dir)).c_str());
    return r;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

TEST(Client, ServiceNotRunning)
{
    auto r = client({"printers"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is zozerode running?"), std::string::npos);
}

TEST(Client, HandshakeRefused)
{
    // A stand-in service that refuses every client with status 5.
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, "zevi25005", 9);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), 12), 0);
    ASSERT_EQ(listen(server, 1), 0);
    std::thread peer([&] {
        int fd = accept(server, nullptr, nullptr);
        auto c = connection::adopt(fd);
        c.send(CMD_HANDSHAKE, 0, zclient::encode_handshake(PROTO_VERSION, "2.0.1.4", 1));
        c.read(5000);
        c.send(CMD_HANDSHAKE, STATUS_BAD_VERSION, {});
        c.wait_closed(5000);
    });
    auto r = client({"printers"});
    peer.join();
    close(server);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the handshake: status 5 (the protocol version is not the service's)"),
              std::string::npos)
        << r.err;
}

class ClientCommands : public ::testing::Test {
protected:
    // The fixtures are encoded through the bound libjpeg.
    static void SetUpTestSuite() { ASSERT_TRUE(printing::bind_image_libraries()); }
    void SetUp() override { svc.emplace(service::start({"-D", "-v", "debug"})); }
    void TearDown() override
    {
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
    }
    std::optional<service> svc;
};

TEST_F(ClientCommands, PrintersAgreeWithTheList)
{
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    ASSERT_TRUE(list);

    auto table = client({"printers"});
    ASSERT_EQ(table.status, 0) << table.err;
    auto json = client({"printers", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const auto &p : *list) {
        auto caps = zclient::parse_caps(p.caps);
        ASSERT_TRUE(caps);
        char row[256];
        std::snprintf(row, sizeof row, "%-4u %-28s %-7s", p.id, p.name.c_str(),
                      p.is_default ? "yes" : "");
        EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
        std::string entry = "{\"id\": " + std::to_string(p.id) + ", \"name\": \"" + p.name +
                            "\", \"default\": " + (p.is_default ? "true" : "false");
        EXPECT_NE(json.out.find(entry), std::string::npos) << entry << "\n" << json.out;
        EXPECT_NE(json.out.find("\"papers\": " + std::to_string(caps->media.size())),
                  std::string::npos);
    }
    EXPECT_EQ(count_of(json.out, "\"id\": "), static_cast<int>(list->size()));

    auto caps = client({"caps", "generic"});
    ASSERT_EQ(caps.status, 0) << caps.err;
    EXPECT_NE(caps.out.find("media (13):"), std::string::npos) << caps.out;
    EXPECT_NE(caps.out.find("A4"), std::string::npos);
    EXPECT_NE(caps.out.find("form 'Letter'"), std::string::npos);
    // Each paper with its CUPS name beside its Windows number.
    EXPECT_NE(caps.out.find("      9 windows iso_a4_210x297mm "), std::string::npos) << caps.out;
    EXPECT_NE(caps.out.find("      1 windows na_letter_8.5x11in "), std::string::npos);
    auto surface = client({"surface", "rawq", "--dpi", "300"});
    ASSERT_EQ(surface.status, 0) << surface.err;
    EXPECT_NE(surface.out.find("page          210 x 297 mm, 2480 x 3508 pixels"), std::string::npos)
        << surface.out;
}

TEST_F(ClientCommands, WatchShowsNoticesWithTimesAndNames)
{
    char dir[] = "/tmp/watchXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        execl(ZOZERODE_CLIENT_BIN, ZOZERODE_CLIENT_BIN, "watch", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(out).find("watching") != std::string::npos; }, 5000));
    const std::string queue = "watchq" + std::to_string(getpid());
    ASSERT_EQ(std::system(("lpadmin -p " + queue + " -E -v file:///dev/null").c_str()), 0);
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(out).find("added") != std::string::npos; }, 6000));
    ASSERT_EQ(std::system(("lpadmin -x " + queue).c_str()), 0);
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(out).find("removed") != std::string::npos; }, 6000));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const std::string text = harness::read_file(out);
    static const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "
                                 "(added|removed) (\\d+) '([^']*)'");
    std::vector<std::smatch> notices;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        notices.push_back(*it);
    ASSERT_EQ(notices.size(), 2u) << text;
    EXPECT_EQ(notices[0][1], "added");
    EXPECT_EQ(notices[1][1], "removed");
    EXPECT_EQ(notices[0][2], notices[1][2]);
    EXPECT_EQ(notices[0][3], queue);
    EXPECT_EQ(notices[1][3], queue);
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST_F(ClientCommands, PrintTwoPagesAndErrors)
{
    char dir[] = "/tmp/pagesXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string a = std::string(dir) + "/a.jpg", b = std::string(dir) + "/b.tif",
                text = std::string(dir) + "/notes.txt";
    fixtures::write_file(a, fixtures::encode_jpeg(fixtures::pattern(31, 17, 3), 31, 17, 3));
    fixtures::write_file(b, fixtures::encode_tiff(fixtures::pattern(8, 8, 3), 8, 8, 3, true));
    fixtures::write_file(text, {'h', 'e', 'l', 'l', 'o'});

    const std::string queue = "cliq" + std::to_string(getpid());
    ASSERT_EQ(std::system(("lpadmin -p " + queue +
                           " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd").c_str()),
              0);
    auto r = client({"print", queue, a, b, "--copies", "2", "--paper", "A4", "--tray", "manual"});
    EXPECT_EQ(r.status, 0) << r.err;
    cups_job_t *jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    ASSERT_EQ(n, 1);
    const int id = jobs[0].id;
    cupsFreeJobs(n, jobs);
    // The outcome names the CUPS job as lp does.
    EXPECT_NE(r.out.find("job completed (" + queue + "-" + std::to_string(id) + "): 2 pages"),
              std::string::npos)
        << r.out;
    char name[32];
    std::snprintf(name, sizeof name, "/spool/d%05d-001", id);
    std::string doc = harness::read_file(std::string(CUPS_SANDBOX_DIR) + name);
    EXPECT_EQ(count_of(doc, "\nshowpage\n"), 2);
    EXPECT_EQ(doc.rfind("%%Pages: 2\n%%EOF\n"), doc.size() - 17);

    // A job CUPS refuses is reported as failed, with exit status 1.
    ASSERT_EQ(std::system(("cupsreject " + queue).c_str()), 0);
    auto refused = client({"print", queue, a});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("job failed (no CUPS job): CUPS refused or failed the job (status 8)"),
              std::string::npos)
        << refused.out;
    ASSERT_EQ(std::system(("cupsaccept " + queue).c_str()), 0);

    struct row {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const row rows[] = {
        {{"print", "no-such-printer", a}, 2, "unknown printer 'no-such-printer'"},
        {{"print", queue, std::string(dir) + "/missing.jpg"}, 2, "cannot read "},
        {{"print", queue, text}, 2, "is not a JPEG or TIFF image"},
        {{"print", queue, a, "--paper", "Tabloid Extra"}, 2, "has no paper 'Tabloid Extra'"},
        {{"print", queue, a, "--duplex", "sideways"}, 2, "--duplex takes long, short or none"},
        {{"caps"}, 2, "caps needs a printer"},
    };
    for (const auto &e : rows) {
        auto out = client(e.args);
        EXPECT_EQ(out.status, e.status) << e.message;
        EXPECT_NE(out.err.find(e.message), std::string::npos) << out.err;
    }
    std::system(("lpadmin -x " + queue + "; rm -rf " + std::string(dir)).c_str());
}

} // namespace
