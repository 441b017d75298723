// Which printers a client process offers.
#include "printer-offer.h"

#include <fnmatch.h>

#include <string>

bool offer_takes(const devs_offer &offer, const cups_dest_t *dest)
{
    switch (offer.kind) {
    case devs_offer::all:
        return true;
    case devs_offer::default_only:
        return dest->is_default != 0;
    case devs_offer::named:
        break;
    }
    // Offered is decided on the queue: a pattern without '/' offers the
    // queues it matches with all their instances, one "QUEUE/INSTANCE" the
    // instances it matches, '*' never reaching across the '/'. An instance
    // that a user's options file names ("Dest plain/x-lab") is no way to a
    // queue that is not offered.
    const std::string instance =
        dest->instance ? std::string(dest->name) + "/" + dest->instance : std::string();
    for (const auto &pattern : offer.patterns) {
        const bool of_instances = pattern.find('/') != std::string::npos;
        if (!of_instances && fnmatch(pattern.c_str(), dest->name, FNM_PATHNAME) == 0)
            return true;
        if (of_instances && dest->instance && fnmatch(pattern.c_str(), instance.c_str(), FNM_PATHNAME) == 0)
            return true;
    }
    return false;
}
