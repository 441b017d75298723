// The first printer scan against its floor, in one run: the time from
// connecting to the service to its handshake (the client process scans the
// queues before it answers), against a minimal program's cupsEnumDests with
// one cupsCopyDestInfo per destination. Medians of 5. Run by bench/scan.sh.
#include "client.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

double floor_ms(size_t &count)
{
    auto start = clock_type::now();
    std::vector<cups_dest_t *> dests;
    cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, count_dest, &dests);
    for (cups_dest_t *d : dests)
        cupsFreeDestInfo(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, d));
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

} // namespace

int main()
{
    std::vector<double> ours, floor;
    size_t count = 0;
    for (int i = 0; i < 5; ++i) {
        floor.push_back(floor_ms(count));
        ours.push_back(handshake_ms());
    }
    std::printf("first scan of %zu queues: connect to handshake %.0f ms; cupsEnumDests + "
                "cupsCopyDestInfo each %.0f ms; ratio %.2f (medians of 5)\n",
                count, median(ours), median(floor), median(ours) / median(floor));
    return 0;
}
