// The first printer scan against its floors, in one run: the time from
// connecting to the service to its handshake (the client process gets its
// printers before it answers), against a minimal program's cupsEnumDests
// with one cupsCopyDestInfo per destination, one after another and
// REQUESTS at a time (the loaded media asked for too, as the service
// does). With SESSIONS, that many sessions connect at the same moment,
// each from a process of another user (the accounts zozerode-bench-N,
// made when missing): connects refused and the time until the last
// handshake, against SESSIONS of those minimal programs' parallel scans
// run at once. Medians of 5. Run by bench/scan.sh:
//
//   scan_bench [REQUESTS [SESSIONS]]
#include "bench_users.h"
#include "client.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// The monotonic clock, which every process reads alike, in milliseconds.
double now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// `sessions` connects at the same moment, each of another user: how many
// were refused, and the time from the start until the last handshake.
double storm_ms(int sessions, int &refused)
{
    const auto made = bench_users(sessions);
    if (!made)
        return -1;
    const auto &users = *made;
    int go[2], report[2];
    if (pipe(go) != 0 || pipe(report) != 0)
        return -1;
    std::vector<pid_t> kids;
    for (const auto &[uid, gid] : users) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(report[0]);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(1);
            char byte;
            (void)!read(go[0], &byte, 1);
            double done = -1;
            int fd = -1;
            if (zclient::connection::connect_nonblocking(fd) == 0) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                auto c = zclient::connection::adopt(fd);
                if (c.read(600000))
                    done = now_ms();
            }
            (void)!write(report[1], &done, sizeof done);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(report[1]);
    // Every process waits at its read until the pipe closes: they start together.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double start = now_ms();
    close(go[1]);
    refused = 0;
    double last = start;
    double done = 0;
    for (int i = 0; i < sessions; ++i) {
        if (read(report[0], &done, sizeof done) != static_cast<ssize_t>(sizeof done) || done < 0)
            ++refused;
        else
            last = std::max(last, done);
    }
    close(report[0]);
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    return last - start;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("first scan of %zu queues: connect to handshake %.0f ms; bare serial "
                "cupsEnumDests + cupsCopyDestInfo each %.0f ms, ratio %.2f; the same %u at a "
                "time %.0f ms, ratio %.2f (medians of 5)\n",
                count, median(ours), median(serial), median(ours) / median(serial), requests,
                median(parallel), median(ours) / median(parallel));
    if (sessions > 0) {
        int refused = 0;
        const double last = storm_ms(sessions, refused);
        const double floor = storm_floor_ms(sessions, requests);
        std::printf("%d sessions of %d users connecting at once: %d refused, last handshake after "
                    "%.0f ms = %.1f x a lone session's, ratio %.2f to the bare serial scan; %d bare "
                    "parallel scans at once take %.0f ms, ratio %.2f\n",
                    sessions, sessions, refused, last, last / median(ours), last / median(serial),
                    sessions, floor, last / floor);
    }
    return 0;
}
