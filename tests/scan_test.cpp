// The first scan of a client process with several requests to the scheduler
// in flight gives exactly what a scan one request at a time gives.
#include "client.h"
#include "harness.h"
#include "printing.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

using harness::service;
using zclient::connection;
using printing::run;

namespace {

// Queues of a test's own, removed when it ends.
class Scan : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto &q : queues)
            run("lpadmin -x " + q);
    }
    void add_queues(const std::string &prefix, int count)
    {
        for (int i = 0; i < count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), i);
            queues.push_back(name);
            ASSERT_EQ(run("lpadmin -p " + queues.back() +
                          " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"),
                      0);
        }
    }
    std::vector<std::string> queues;
};

// The printer list's payload as a client process gives it right after its
// first scan, with `requests` in flight.
std::vector<uint8_t> first_list(const std::string &requests)
{
    auto svc = service::start({"-D", "-j", requests});
    auto c = connection::open();
    EXPECT_TRUE(c);
    EXPECT_EQ(c->handshake(), 0);
    EXPECT_TRUE(c->send(CMD_PRINTER_LIST, 0, {}, 3));
    auto m = c->read(10000);
    EXPECT_TRUE(m);
    svc.signal(SIGTERM);
    svc.wait_exit(5000);
    return m ? m->payload : std::vector<uint8_t>{};
}

int names_in_order(void *user_data, unsigned, cups_dest_t *dest)
{
    auto *names = static_cast<std::vector<std::string> *>(user_data);
    names->push_back(dest->instance ? std::string(dest->name) + "/" + dest->instance : dest->name);
    return 1;
}

TEST_F(Scan, ParallelScanGivesTheSerialOnesList)
{
    add_queues("scanpar" + std::to_string(getpid()) + "-", 24);
    const auto serial = first_list("1");
    ASSERT_FALSE(serial.empty());
    for (const char *requests : {"4", "16"})
        EXPECT_EQ(first_list(requests), serial) << requests << " requests in flight";

    // Identifiers from 1 in the order CUPS enumerates the queues.
    std::vector<std::string> order;
    cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, names_in_order,
                  &order);
    auto list = zclient::parse_printer_list(serial);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ((*list)[i].name, order[i]);
        EXPECT_EQ((*list)[i].id, i + 1);
    }

    // Out of range: refused at start.
    for (const char *bad : {"0", "33", "x"}) {
        auto svc = service::start({"-D", "-j", bad}, {}, false);
        EXPECT_EQ(svc.wait_exit(5000), 1) << bad;
    }
}

TEST_F(Scan, UnreadableQueueStopsTheScanThere)
{
    // First in the enumeration, which is in alphabetical order.
    const std::string prefix = "aascanstop" + std::to_string(getpid()) + "-";
    add_queues(prefix, 3);
    ASSERT_EQ(run("lpadmin -p " + queues[1] + " -o printer-op-policy=noinfo"), 0);
    auto svc = service::start({"-D", "-v", "debug", "-j", "4"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    ASSERT_TRUE(list);
    auto has = [&](const std::vector<zclient::printer> &l, const std::string &name) {
        for (const auto &p : l)
            if (p.name == name)
                return true;
        return false;
    };
    // The queues before it are in; it and every one after it are not.
    EXPECT_TRUE(has(*list, queues[0]));
    EXPECT_FALSE(has(*list, queues[1]));
    EXPECT_FALSE(has(*list, queues[2]));
    EXPECT_FALSE(has(*list, "generic"));
    EXPECT_FALSE(has(*list, "rawq"));
    EXPECT_TRUE(svc.wait_log("alloc_dev: unable to copy info", 2000)) << svc.err();

    // Readable again, it and the rest are found by the next scan.
    ASSERT_EQ(run("lpadmin -p " + queues[1] + " -o printer-op-policy=default"), 0);
    std::vector<std::string> added;
    while (auto m = c->read(6000)) {
        ASSERT_EQ(m->header.cmd, CMD_PRINTER_PLUGGED);
        size_t used = 0;
        auto p = zclient::parse_printer_info(m->payload, used);
        ASSERT_TRUE(p);
        added.push_back(p->name);
        if (p->name == "rawq")
            break;
    }
    ASSERT_GE(added.size(), 3u) << svc.err();
    EXPECT_EQ(added[0], queues[1]);
    EXPECT_EQ(added[1], queues[2]);
    svc.signal(SIGTERM);
    svc.wait_exit(5000);
}

} // namespace
