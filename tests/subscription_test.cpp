// Printers changed in CUPS itself, without any device event, reach the
// client through the scheduler's printer events.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

using harness::service;
using zclient::connection;
using namespace printing;

namespace {


// The rescans of the printer reader, which reads the printers' changes
// for every session.
size_t rescans(const service &svc)
{
    const std::string log = harness::of_reader(svc.err());
    size_t n = 0;
    for (size_t p = log.find("rescan_deferred_cb: rescan devices"); p != std::string::npos;
         p = log.find("rescan_deferred_cb: rescan devices", p + 1))
        ++n;
    return n;
}

// Returns the first subscription id logged, or 0 while there is none, which lets callers poll
// until it is nonzero. The pattern ends in a newline, so a line still being written cannot yield a
// cut number, such as 12 for 123.
int subscription_of(const std::string &log)
{
    static const std::regex re("devs_subscribe: subscription ([0-9]+)\n");
    std::smatch m;
    const std::string own = harness::without_reader(log);
    return std::regex_search(own, m, re) ? std::stoi(m[1]) : 0;
}

// Hands back a client that has already consumed the answer to its list request, so the next
// message a test reads is a notice. The checks are EXPECT because gtest's ASSERT macros need a
// function returning void.
connection ready()
{
    auto c = connection::open();
    EXPECT_TRUE(c);
    EXPECT_EQ(c->handshake(), 0);
    EXPECT_TRUE(c->printer_list());
    return std::move(*c);
}

class Subscription : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps runs side by side from sharing a queue. Creating it is left to the
        // tests, which need it at different moments.
        queue = "subq" + std::to_string(getpid());
        svc.emplace(service::start({"-D", "-v", "debug", "-f", "hex"}));
    }
    void TearDown() override
    {
        svc->signal(SIGTERM);
        svc->wait_exit(5000);
        // The result is ignored because the queue may not exist: one test deletes it itself and
        // another never adds it.
        run("lpadmin -x " + queue);
    }
    std::string queue;
    std::optional<service> svc;
};

TEST_F(Subscription, QueuesChangedInCupsAreAnnounced)
{
    auto c = ready();
    // The clock starts before lpadmin runs, so the printed delay includes the command's own time.
    // It is reported only; the limit that can fail the test is the 3000 ms read.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    auto m = c.read(3000);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(m) << svc->err();
    EXPECT_EQ(m->header.cmd, CMD_PRINTER_PLUGGED);
    size_t used = 0;
    auto record = zclient::parse_printer_info(m->payload, used);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, queue);
    std::printf("subscription: queue added, announced after %lld ms\n",
                static_cast<long long>(elapsed.count()));

    // A modified queue leads to a rescan that sends nothing.
    size_t before = rescans(*svc);
    ASSERT_EQ(run("lpadmin -p " + queue + " -D changed"), 0);
    // The rescan must be seen before the silence is checked, or the read could pass merely because
    // the change had not been noticed yet.
    ASSERT_TRUE(harness::eventually([&] { return rescans(*svc) > before; }, 4000)) << svc->err();
    EXPECT_FALSE(c.read(500));

    ASSERT_EQ(run("lpadmin -x " + queue), 0);
    auto removed = c.read(3000);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->header.cmd, CMD_PRINTER_UNPLUGGED);
    ASSERT_EQ(removed->payload.size(), 4u);
    // The removal carries nothing but the identifier, so it must equal the one from the earlier
    // announcement for a client to match the two.
    EXPECT_EQ(get_u32(removed->payload.data()), record->id);
}

TEST_F(Subscription, BurstOfChangesGivesOneRescan)
{
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    auto c = ready();
    // Settle: the queue's own creation may still be reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // Drains whatever arrived while settling; the loop ends at the first 100 ms without a message.
    // The count is taken after this, so the creation's rescan stays out of the result.
    while (c.read(100)) {
    }
    size_t before = rescans(*svc);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(run("lpadmin -p " + queue + " -D change" + std::to_string(i)), 0);
    auto burst = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // A precondition, not a result: if ten commands take 1500 ms or more, several rescans could be
    // right and the final count would prove nothing.
    ASSERT_LT(burst.count(), 1500) << "the changes did not come in a burst";
    // A fixed sleep is needed because the test sets an upper limit: polling would stop at the
    // first rescan and miss a second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(rescans(*svc) - before, 1u) << svc->err();
}

// Sessions hold no subscription of their own: the scheduler has the
// reader's alone, however many there are.
TEST_F(Subscription, SessionsHoldNoneOfTheirOwn)
{
    // Sessions of a service whose reader has read the printers.
    ASSERT_TRUE(svc->wait_log("handle_frame: reading of", 10000)) << svc->err();
    auto a = ready(), b = ready(), c = ready();
    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).size() == 3; }, 5000));
    EXPECT_EQ(subscription_of(svc->err()), 0) << svc->err();
    // The reader holds the service's one.
    EXPECT_NE(harness::of_reader(svc->err()).find("devs_subscribe: subscription "), std::string::npos)
        << svc->err();
    // A queue added reaches all three.
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    for (connection *conn : {&a, &b, &c}) {
        auto m = conn->read(5000);
        ASSERT_TRUE(m) << svc->err();
        EXPECT_EQ(m->header.cmd, CMD_PRINTER_PLUGGED);
    }
}

// The scheduler restarted (its service restarted) under idle sessions: the
// reader's subscription holds or is made again, the queues are read again,
// and a queue added afterwards reaches every session.
TEST_F(Subscription, SchedulerRestartedUnderIdleSessions)
{
    auto a = ready(), b = ready();
    ASSERT_EQ(run("sh " SOURCE_DIR "/tools/cups-sandbox.sh restart " CUPS_SANDBOX_DIR), 0);
    // A poll or two meets the scheduler down or back.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_EQ(run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    for (connection *conn : {&a, &b}) {
        std::optional<zclient::message> m;
        ASSERT_TRUE(harness::eventually(
            [&] {
                m = conn->read(100);
                return m && m->header.cmd == CMD_PRINTER_PLUGGED;
            },
            8000))
            << svc->err();
        size_t used = 0;
        auto record = zclient::parse_printer_info(m->payload, used);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, queue);
    }
}

// A session of a daemon of its own scans subscribes itself, and cancels
// its subscription as it leaves.
TEST_F(Subscription, CancelledWhenTheClientLeaves)
{
    svc->signal(SIGTERM);
    svc->wait_exit(5000);
    svc.reset();
    svc.emplace(service::start({"-D", "-v", "debug", "-f", "hex", "--own-scans"}));
    int id = 0;
    {
        auto c = ready();
        ASSERT_TRUE(harness::eventually([&] { return (id = subscription_of(svc->err())) != 0; },
                                        3000));
    }
    ASSERT_TRUE(harness::eventually([&] { return harness::children(svc->pid()).empty(); }, 5000));
    ipp_t *request = ippNewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    EXPECT_EQ(cupsLastError(), IPP_STATUS_ERROR_NOT_FOUND) << cupsLastErrorString();
}

// A private scheduler without option files, so that its default printer is
// the client's default, and the service pointed at it.
class Changes : public ::testing::Test {
protected:
    static constexpr const char *DIR = "/tmp/changes-cups";
    void SetUp() override
    {
        cups.emplace(DIR, "NO_QUEUES=1");
        ASSERT_TRUE(cups->started());
        // The queues get a PPD from the sample driver, which gives the tests real options to
        // change, such as PageSize and Option1.
        for (const char *q : {"qa", "qb"})
            ASSERT_EQ(cupsctl("lpadmin -p " + std::string(q) +
                              " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"),
                      0);
        svc.emplace(service::start({"-D", "-v", "debug", "-f", "hex"}, {}, true,
                                   {std::string("CUPS_SERVER=") + DIR + "/cups.sock",
                                    std::string("CUPS_SERVERROOT=") + DIR}));
        auto opened = connection::open();
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->handshake(), 0);
        auto list = opened->printer_list();
        ASSERT_TRUE(list);
        for (const auto &p : *list)
            printers[p.name] = p;
        // Both queues must be in the first list, since later notices are matched against these
        // records by identifier.
        ASSERT_EQ(printers.size(), 2u);
        c.emplace(std::move(*opened));
    }
    void TearDown() override
    {
        c.reset();
        // A fatal failure in SetUp still leads here, possibly before the service was started.
        if (svc) {
            svc->signal(SIGTERM);
            svc->wait_exit(5000);
        }
    }
    // A command against the private scheduler.
    static int cupsctl(const std::string &command)
    {
        // The variables are set for this one command, leaving the test process's own environment
        // on the default scheduler.
        return run(std::string("CUPS_SERVER=") + DIR + "/cups.sock CUPS_SERVERROOT=" + DIR + " " +
                   command);
    }
    // The notices a change gives: for each queue named, its removal under
    // its old identifier and its return under a new one with its new
    // record; nothing else, in the time a change takes to arrive.
    void expect_announced(const std::vector<std::string> &queues)
    {
        std::map<std::string, bool> removed, added;
        // Two notices per queue: for qa and qb, four reads. Queues may interleave, but within one
        // the removal must come first. A notice for a queue not named uses up a read, so a named
        // one is then found missing below.
        for (size_t i = 0; i < 2 * queues.size(); ++i) {
            auto m = c->read(6000);
            ASSERT_TRUE(m) << svc->err();
            if (m->header.cmd == CMD_PRINTER_UNPLUGGED) {
                ASSERT_EQ(m->payload.size(), 4u);
                const uint32_t id = get_u32(m->payload.data());
                // A removal has no name, so the queue is found by the identifier in the last known
                // record. This works because the record is replaced only when the new one arrives.
                auto it = std::find_if(printers.begin(), printers.end(),
                                       [&](const auto &p) { return p.second.id == id; });
                ASSERT_NE(it, printers.end()) << "removal of unknown id " << id;
                EXPECT_FALSE(added[it->first]) << "added before removed: " << it->first;
                removed[it->first] = true;
            } else {
                ASSERT_EQ(m->header.cmd, CMD_PRINTER_PLUGGED);
                size_t used = 0;
                auto p = zclient::parse_printer_info(m->payload, used);
                ASSERT_TRUE(p);
                EXPECT_TRUE(removed[p->name]) << p->name;
                // Identifiers must grow, so one that a client still holds from before the change
                // cannot come to mean the new record.
                EXPECT_GT(p->id, printers[p->name].id);
                added[p->name] = true;
                // Keeps the map current for the next call's removals and for tests that read
                // capabilities or the default flag afterwards.
                printers[p->name] = *p;
            }
        }
        for (const auto &q : queues)
            EXPECT_TRUE(removed[q] && added[q]) << q;
        EXPECT_FALSE(c->read(3500)) << "more notices than the change calls for";
    }
    // Declared first and so destroyed last: the scheduler outlives the service and the client that
    // depend on it.
    std::optional<harness::extra_cups> cups;
    std::optional<service> svc;
    std::optional<connection> c;
    std::map<std::string, zclient::printer> printers;
};

TEST_F(Changes, ChangedQueuesAreAnnouncedAgain)
{
    // Its default paper.
    ASSERT_EQ(cupsctl("lpadmin -p qa -o PageSize=A4"), 0);
    expect_announced({"qa"});
    auto caps = zclient::parse_caps(printers["qa"].caps);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->defaults.paper_size, 9);
    EXPECT_EQ(caps->duplex_supported, 0u);

    // Its duplex unit installed.
    ASSERT_EQ(cupsctl("lpadmin -p qa -o Option1=True"), 0);
    expect_announced({"qa"});
    caps = zclient::parse_caps(printers["qa"].caps);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->duplex_supported, 1u);

    // A change its record does not show: nothing.
    const size_t before = rescans(*svc);
    ASSERT_EQ(cupsctl("lpadmin -p qa -D 'the one by the door'"), 0);
    ASSERT_TRUE(harness::eventually([&] { return rescans(*svc) > before; }, 5000)) << svc->err();
    EXPECT_FALSE(c->read(1500));

    // A default where there was none, then another default: the queues
    // whose default flag changed.
    ASSERT_EQ(cupsctl("lpadmin -d qb"), 0);
    expect_announced({"qb"});
    EXPECT_TRUE(printers["qb"].is_default);
    ASSERT_EQ(cupsctl("lpadmin -d qa"), 0);
    expect_announced({"qa", "qb"});
    EXPECT_TRUE(printers["qa"].is_default);
    EXPECT_FALSE(printers["qb"].is_default);

    // Jobs change the default queue's state; that alone rescans nothing.
    const size_t settled = rescans(*svc);
    const std::string page = std::string(DIR) + "/page.ps";
    std::ofstream(page) << "%!PS\nshowpage\n";
    ASSERT_EQ(cupsctl("lp -d qa " + page), 0);
    ASSERT_TRUE(harness::wait_log_of_reader(*svc, "printer event printer-state-changed 'qa'", 8000))
        << svc->err();
    EXPECT_FALSE(c->read(3500));
    EXPECT_EQ(rescans(*svc), settled);
}

TEST_F(Changes, JobOnAQueueReadAgainCompletesIntact)
{
    ASSERT_TRUE(printing::bind_image_libraries());
    auto a = fixtures::encode_jpeg(fixtures::pattern(17, 9, 3), 17, 9, 3);
    auto b = fixtures::encode_jpeg(fixtures::pattern(18, 9, 3), 18, 9, 3);
    // The job starts under the identifier that the change below retires, and its second page is
    // sent after the queue has returned under a new one.
    ASSERT_TRUE(c->start_doc(1, printers["qa"].id, {}));
    ASSERT_TRUE(c->page(1, a));
    ASSERT_EQ(cupsctl("lpadmin -p qa -o PageSize=A4"), 0);
    expect_announced({"qa"});
    ASSERT_TRUE(c->page(1, b));
    ASSERT_TRUE(c->end_doc(1, 2));
    EXPECT_EQ(c->wait_completed(1, 20000), STATUS_OK) << svc->err();
    // Printed on the paper it started with, the queue's default then.
    const ps_page_area letter{612, 792, false};
    // The spool name is that of job 1, document 1, so this job must be the first on the private
    // scheduler.
    EXPECT_EQ(harness::read_file(std::string(DIR) + "/spool/d00001-001"),
              document({page_text(a, letter), page_text(b, letter)}));
}

// A datagram to the stand-in libudev's monitor: one device event.
bool device_event(const std::string &monitor)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor.c_str());
    // One byte is enough, as the datagram's arrival is the event. Without a socket bound at that
    // path sendto fails and the result is false.
    bool ok = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 1;
    close(fd);
    return ok;
}

TEST(SubscriptionLimit, ClientsAreServedWithoutSubscriptions)
{
    const std::string dir = "/tmp/limited-cups";
    harness::extra_cups cups(dir, "MAX_SUBSCRIPTIONS=1");
    ASSERT_TRUE(cups.started());
    // The directory must exist before the service starts, since binding a socket does not create
    // it. The result is ignored because it may be there already.
    mkdir("/tmp/udev", 0777);
    // No printer reader: it would hold the one subscription itself.
    auto svc = service::start({"-D", "-v", "debug", "--own-scans"}, {}, true,
                              {"CUPS_SERVER=" + dir + "/cups.sock", "CUPS_SERVERROOT=" + dir,
                               std::string("LD_LIBRARY_PATH=") + UDEV_STANDIN_DIR,
                               "ZOZERODE_UDEV_STANDIN_DIR=/tmp/udev"});
    // The order matters: the first client uses up the limit of one, so the second is the one that
    // must manage without.
    auto first = ready();  // takes the only subscription
    auto second = ready(); // gets none
    EXPECT_TRUE(svc.wait_log("W: ", 3000));
    EXPECT_NE(svc.err().find("unable to subscribe to printer events"), std::string::npos)
        << svc.err();

    // The second client still gets the notices of device events.
    auto kids = harness::logged_children(svc.err());
    ASSERT_EQ(kids.size(), 2u);
    const std::string monitor = "/tmp/udev/monitor-" + std::to_string(kids[1]) + ".sock";
    ASSERT_EQ(run("CUPS_SERVER=" + dir + "/cups.sock lpadmin -p limited -E -v file:///dev/null"), 0);
    ASSERT_TRUE(device_event(monitor));
    std::optional<zclient::message> m;
    ASSERT_TRUE(harness::eventually(
        [&] {
            // Other messages are skipped until a printer is announced; the outer variable keeps
            // that one for the checks below.
            m = second.read(100);
            return m && m->header.cmd == CMD_PRINTER_PLUGGED;
        },
        5000));
    size_t used = 0;
    auto record = zclient::parse_printer_info(m->payload, used);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "limited");
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
}

// Forty idle sessions on a scheduler that keeps 5 subscriptions and 20
// connections: all served, all told of a queue added, and the scheduler
// still has room for root's own subscription; idle, the service holds
// none of its connections but the reader's.
TEST(SubscriptionLimit, ManySessionsOnASmallScheduler)
{
    const std::string dir = "/tmp/small-cups";
    harness::extra_cups cups(dir, "MAX_SUBSCRIPTIONS=5 MAX_CLIENTS=20");
    ASSERT_TRUE(cups.started());
    auto svc = service::start({"-D", "-v", "debug", "--max-clients-per-user=64"}, {}, true,
                              {"CUPS_SERVER=" + dir + "/cups.sock", "CUPS_SERVERROOT=" + dir});
    // The sessions of a service whose reader has read the printers.
    ASSERT_TRUE(svc.wait_log("handle_frame: reading of", 10000)) << svc.err();
    const std::string env = "CUPS_SERVER=" + dir + "/cups.sock CUPS_SERVERROOT=" + dir + " ";
    std::vector<connection> sessions;
    for (int i = 0; i < 40; ++i) {
        auto c = connection::open();
        ASSERT_TRUE(c) << i;
        ASSERT_EQ(c->handshake(), 0) << i << "\n" << svc.err();
        ASSERT_TRUE(c->printer_list(1, 20000)) << i << "\n" << svc.err();
        sessions.push_back(std::move(*c));
    }
    // Idle, a session holds two sockets, its client's and its channel to
    // the daemon: none to the scheduler.
    const auto children = harness::children(svc.pid());
    ASSERT_EQ(children.size(), 40u);
    for (pid_t pid : children) {
        int sockets = 0;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto &e : std::filesystem::directory_iterator(fds)) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(e.path(), ec);
            sockets += !ec && target.string().rfind("socket:", 0) == 0;
        }
        EXPECT_EQ(sockets, 2) << "client process " << pid;
    }
    ASSERT_EQ(run(env + "lpadmin -p added -E -v file:///dev/null"), 0);
    for (size_t i = 0; i < sessions.size(); ++i) {
        std::optional<zclient::message> m;
        ASSERT_TRUE(harness::eventually(
            [&] {
                m = sessions[i].read(100);
                return m && m->header.cmd == CMD_PRINTER_PLUGGED;
            },
            5000))
            << "session " << i << "\n" << svc.err();
    }
    // Root subscribes on its own.
    ipp_t *request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr, "printer-added");
    http_t *http = httpConnect2((dir + "/cups.sock").c_str(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                                5000, nullptr);
    ASSERT_TRUE(http);
    ipp_t *response = cupsDoRequest(http, request, "/");
    EXPECT_TRUE(response && ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER))
        << cupsLastErrorString();
    ippDelete(response);
    httpClose(http);
    EXPECT_EQ(svc.err().find("too many"), std::string::npos) << svc.err();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(10000), 0);
}

} // namespace
