// The information of queues, fetched several requests at a time.
#include "queue-info.h"

#include "scheduler.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

// A destination's information over the calling thread's connection, and
// its loaded media, which the library asks for at the first lookup of
// loaded media and then keeps for half a minute; null when the scheduler
// did not give it.
dinfo_ptr fetch_queue_info(cups_dest_t *dest)
{
    http_t *http = scheduler();
    if (!http)
        return nullptr;
    dinfo_ptr info(cupsCopyDestInfo(http, dest));
    if (info)
        cupsFindDestReady(http, dest, info.get(), "media");
    return info;
}

// Fetches the information of the destinations that need it, several
// requests at a time: each thread asks over a connection of its own (the
// CUPS library's default connection is one per thread) and touches only
// its own entries.
void fetch_queue_infos(std::span<const info_wanted> wanted, unsigned requests)
{
    // The information, and the loaded media, which the library asks for at
    // the first lookup of loaded media and then keeps for half a minute.
    auto fetch_one = [](const info_wanted &w) { *w.into = fetch_queue_info(w.dest); };
    const size_t threads = std::min<size_t>(requests, wanted.size());
    if (threads <= 1) {
        for (const info_wanted &w : wanted)
            fetch_one(w);
        return;
    }
    std::atomic<size_t> next{0};
    auto fetch = [&] {
        for (size_t i; (i = next++) < wanted.size();)
            fetch_one(wanted[i]);
    };
    std::vector<std::thread> pool;
    try {
        for (size_t i = 0; i < threads; ++i)
            pool.emplace_back(fetch);
    } catch (const std::system_error &) {
        // Fewer threads than asked for: the ones running (or this one) do it.
    }
    if (pool.empty())
        fetch();
    for (auto &t : pool)
        t.join();
    // A busy scheduler may have refused the extra connections (its limit of
    // clients): what they could not fetch is asked for again over this
    // thread's connection, one at a time, as a scan without them would.
    for (const info_wanted &w : wanted)
        if (!*w.into)
            fetch_one(w);
}
