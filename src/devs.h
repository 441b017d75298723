// Printer registry of a client process: the CUPS destinations offered to
// the client, with stable identifiers, kept current by rescans.
#pragma once

#include "printer-offer.h"

#include <cups/cups.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct dev;
struct printer_reading;

/// Called by devs_map once per printer, in registry order; non-zero stops the walk.
using devs_map_cb = int (*)(uint32_t id, const char *name, int is_default, const uint8_t *caps,
                            int32_t caps_len, void *user_data);

/// Enumerates the CUPS destinations and brings the registry up to date,
/// announcing printers that appear, change and disappear. 0, or -1 when the
/// enumeration failed (the registry is then left as it was).
int devs_rescan();
/// The first scan of a client process from the daemon's shared reading,
/// with this user's own options laid over it: the registry then holds
/// what a scan of this process's own would give. 0, or 1 when the reading
/// cannot be taken as it is (the caller scans itself).
int devs_scan_from(const printer_reading &r);
/// A later reading of the daemon's applied to the registry as a rescan of
/// this process's own would change it, with the same notices: what it has
/// added or changed, what it no longer has removed. 0, or 1 when the
/// reading could not be taken (the registry is then as it was).
int devs_apply_reading(const printer_reading &r);
/// The registry as a reading's destinations (with their capability
/// records) into `out`; false after an incomplete scan.
bool devs_export(printer_reading &out);
/// Reads a queue again at the next scan.
void devs_mark_changed(const std::string &queue);
void devs_set_offer(devs_offer offer);
/// The level of the lines that tell printers found, changed and removed.
void devs_set_change_level(int level);
/// False after a scan that met a scheduler error (a destination it could
/// not read, or no enumeration at all): the registry may lack printers and
/// the scan is to be made again.
bool devs_scan_complete();
/// Requests to the scheduler a scan has in flight at most (each on a
/// connection of its own) while it fetches the information of new and
/// changed queues.
constexpr unsigned DEFAULT_SCAN_REQUESTS = 4;
constexpr unsigned MAX_SCAN_REQUESTS = 32;
/// Sets that number, within 1 and MAX_SCAN_REQUESTS.
void devs_set_scan_requests(unsigned requests);
/// Calls `cb` for every printer; -1 when a callback stopped the walk.
int devs_map(devs_map_cb cb, void *user_data);
/// The registry's default printer; null when it has none.
const cups_dest_t *devs_default_dest();
/// True when `dest` (by queue and instance) is the registry's default.
bool devs_is_default(const cups_dest_t *dest);

/// The printer with identifier `id`, or null.
dev *find_dev(uint32_t id);
/// A printer's own copy of its destination, its information and its
/// capability record; valid while the printer is in the registry.
cups_dest_t *dev_dest(const dev *d);
/// Null, after an error logged, when the information cannot be fetched.
cups_dinfo_t *dev_dinfo(const dev *d);
const uint8_t *dev_caps(const dev *d);
/// Its name as clients see it ("queue" or "queue/instance").
const char *dev_name(const dev *d);
/// Fills the 92-byte surface reply to a surface query for a printer; -1
/// for an unknown printer, or one whose information CUPS did not give.
int dev_get_surface(uint32_t printer_id, const uint8_t *query, uint8_t *reply);

/// Printer-added and printer-removed notices, sent by the protocol layer.
using devs_plug_fn = void (*)(uint32_t id, const char *name, int is_default, const uint8_t *caps,
                              int32_t caps_len);
using devs_unplug_fn = void (*)(uint32_t id);
void devs_set_notices(devs_plug_fn plug, devs_unplug_fn unplug);
/// Called for a printer leaving the registry, before its removal is
/// announced and its record released (its print jobs end).
using devs_removal_fn = void (*)(dev *d);
void devs_set_removal_hook(devs_removal_fn hook);
