// The first printer scan against its floors, in one run: the time from
// connecting to the service to its handshake (the client process scans the
// queues before it answers), against a minimal program's cupsEnumDests with
// one cupsCopyDestInfo per destination, one after another and REQUESTS at a
// time (the loaded media asked for too, as the service does). With
// SESSIONS, that many sessions connect at the same moment: connects
// refused and the time until the last handshake, against SESSIONS of those
// minimal programs' parallel scans run at once. Medians of 5. Run by
// bench/scan.sh:
//
//   scan_bench [REQUESTS [SESSIONS]]
#include "client.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

int count_dest(void *data, unsigned, cups_dest_t *dest)
{
    auto *dests = static_cast<std::vector<cups_dest_t *> *>(data);
    cups_dest_t *copy = nullptr;
    cupsCopyDest(dest, 0, &copy);
    dests->push_back(copy);
    return 1;
}

// The bare scan: cupsEnumDests, then the information of every destination
// (with `ready`, also its loaded media, as the service asks for them),
// `requests` at a time on connections of their own.
double floor_ms(unsigned requests, bool ready, size_t &count)
{
    auto start = clock_type::now();
    std::vector<cups_dest_t *> dests;
    cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, count_dest, &dests);
    std::atomic<size_t> next{0};
    auto fetch = [&] {
        for (size_t i; (i = next++) < dests.size();) {
            cups_dinfo_t *info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dests[i]);
            if (info && ready)
                cupsFindDestReady(CUPS_HTTP_DEFAULT, dests[i], info, "media");
            cupsFreeDestInfo(info);
        }
    };
    if (requests <= 1) {
        fetch();
    } else {
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < requests; ++i)
            pool.emplace_back(fetch);
        for (auto &t : pool)
            t.join();
    }
    double ms = ms_since(start);
    count = dests.size();
    for (cups_dest_t *d : dests)
        cupsFreeDests(1, d);
    return ms;
}

double handshake_ms()
{
    auto start = clock_type::now();
    auto c = zclient::connection::open();
    if (!c || !c->read(60000))
        return -1;
    return ms_since(start);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `sessions` connects at the same moment: how many were refused, and the
// time from the start until the last handshake arrived.
double storm_ms(int sessions, int &refused)
{
    std::vector<int> fds(static_cast<size_t>(sessions), -1);
    refused = 0;
    auto start = clock_type::now();
    for (int &fd : fds)
        if (zclient::connection::connect_nonblocking(fd) != 0)
            ++refused;
    std::vector<std::thread> readers;
    for (int fd : fds)
        readers.emplace_back([fd] {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            auto c = zclient::connection::adopt(fd);
            c.read(600000);
        });
    for (auto &t : readers)
        t.join();
    return ms_since(start);
}

// Its floor: `sessions` bare parallel scans at once, each in a process of
// its own, as client processes are.
double storm_floor_ms(int sessions, unsigned requests)
{
    auto start = clock_type::now();
    std::vector<pid_t> kids;
    for (int i = 0; i < sessions; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            size_t count = 0;
            floor_ms(requests, true, count);
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    return ms_since(start);
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned requests = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 0;
    std::vector<double> ours, serial, parallel;
    size_t count = 0;
    for (int i = 0; i < 5; ++i) {
        serial.push_back(floor_ms(1, false, count));
        parallel.push_back(floor_ms(requests, true, count));
        ours.push_back(handshake_ms());
    }
    std::printf("first scan of %zu queues: connect to handshake %.0f ms; bare serial "
                "cupsEnumDests + cupsCopyDestInfo each %.0f ms, ratio %.2f; the same %u at a "
                "time %.0f ms, ratio %.2f (medians of 5)\n",
                count, median(ours), median(serial), median(ours) / median(serial), requests,
                median(parallel), median(ours) / median(parallel));
    if (sessions > 0) {
        int refused = 0;
        const double last = storm_ms(sessions, refused);
        const double floor = storm_floor_ms(sessions, requests);
        std::printf("%d sessions connecting at once: %d refused, last handshake after %.0f ms "
                    "= %.1f x a lone session's; %d bare parallel scans at once take %.0f ms, "
                    "ratio %.2f\n",
                    sessions, refused, last, last / median(ours), sessions, floor, last / floor);
    }
    return 0;
}
