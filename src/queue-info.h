// The information of queues (cupsCopyDestInfo, and their loaded media),
// fetched several requests at a time, each thread over a connection of its
// own.
#pragma once

#include "handles.h"

#include <cups/cups.h>

#include <span>

/// A destination's information over the calling thread's connection, and
/// its loaded media; null when the scheduler did not give it.
dinfo_ptr fetch_queue_info(cups_dest_t *dest);
/// A destination whose information is wanted, and where it goes.
struct info_wanted {
    cups_dest_t *dest;
    dinfo_ptr *into;
};
/// Fetches each one's information, `requests` at a time (the CUPS
/// library's default connection is one per thread, and each thread touches
/// only its own entries); what the scheduler did not give is null.
void fetch_queue_infos(std::span<const info_wanted> wanted, unsigned requests);
