// Helper threads for a page's work, given out while cores are free.
#include "helpers.h"

#include "handles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Helpers this process holds now: never more than its cores, however many
// pieces of work ask at once.
std::atomic<unsigned> held{0};

unsigned cores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

// The tasks ready to run on the machine just now (the fourth field of
// /proc/loadavg, "running/total"), the caller among them; all the cores
// when it cannot be read, so that no helper is given on a guess.
unsigned running_now()
{
    const unique_fd fd(open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
    char text[128];
    const ssize_t n = fd.get() >= 0 ? read(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return cores();
    text[n] = '\0';
    unsigned running = 0, total = 0;
    if (std::sscanf(text, "%*s %*s %*s %u/%u", &running, &total) != 2 || running == 0)
        return cores();
    return running;
}

} // namespace

unsigned fair_helper_share(unsigned cores, unsigned running)
{
    running = std::max(1u, running);
    return cores > running ? (cores - running) / running : 0;
}

helper_threads::helper_threads(unsigned wanted)
{
    if (wanted == 0)
        return;
    const unsigned share = std::min(wanted, fair_helper_share(cores(), running_now()));
    unsigned now = held.load();
    do {
        count_ = std::min(share, cores() > now + 1 ? cores() - now - 1 : 0);
    } while (count_ != 0 && !held.compare_exchange_weak(now, now + count_));
}

helper_threads::~helper_threads()
{
    if (count_ != 0)
        held.fetch_sub(count_);
}
