// Which printers a client process offers: all, the default, or queues and
// instances named by patterns.
#pragma once

#include <cups/cups.h>

#include <string>
#include <vector>

/// Which printers the registry takes in: all, the default only, or those
/// whose name ("queue" or "queue/instance") matches one of the patterns
/// (shell wildcards).
struct devs_offer {
    enum kind_t { all, default_only, named } kind = all;
    std::vector<std::string> patterns;
};
/// True when `offer` takes the destination.
bool offer_takes(const devs_offer &offer, const cups_dest_t *dest);
