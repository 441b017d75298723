// What the job benchmarks share: their clock, medians, and CUPS's own
// intake of a document, the floor a job through the service is held to.
#pragma once

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// CUPS's own intake of a document: a job made on the queue and the whole
/// document written in one piece from memory, then finished; the median
/// of five, or -1 when none succeeded.
inline double intake_ms(const std::string &queue, const std::string &document)
{
    std::vector<double> t;
    cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
    cups_dinfo_t *info = dest ? cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest) : nullptr;
    for (int i = 0; info && i < 5; ++i) {
        auto start = clock_type::now();
        http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000,
                                    nullptr);
        int id = 0;
        if (http && cupsCreateDestJob(http, dest, info, &id, "intake", 0, nullptr) == IPP_STATUS_OK &&
            cupsStartDestDocument(http, dest, info, id, "intake", CUPS_FORMAT_POSTSCRIPT, 0, nullptr, 1) ==
                HTTP_STATUS_CONTINUE &&
            cupsWriteRequestData(http, document.data(), document.size()) == HTTP_STATUS_CONTINUE &&
            cupsFinishDestDocument(http, dest, info) == IPP_STATUS_OK)
            t.push_back(ms_since(start));
        httpClose(http);
    }
    cupsFreeDestInfo(info);
    cupsFreeDests(1, dest);
    return t.empty() ? -1 : median(t);
}
