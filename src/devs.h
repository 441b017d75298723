// Printer registry and print jobs of a client process.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_client;
struct dev;

/// Called by devs_map once per printer, in registry order; non-zero stops the walk.
using devs_map_cb = int (*)(uint32_t id, const char *name, int is_default, const uint8_t *caps,
                            int32_t caps_len, void *user_data);

/// Enumerates the CUPS destinations and brings the registry up to date,
/// announcing printers that appear and disappear. 0, or -1 when the
/// enumeration failed (the registry is then left as it was).
int devs_rescan();
/// Requests to the scheduler a scan has in flight at most (each on a
/// connection of its own) while it fetches the information of new and
/// changed queues.
constexpr unsigned DEFAULT_SCAN_REQUESTS = 4;
constexpr unsigned MAX_SCAN_REQUESTS = 32;
/// Sets that number, within 1 and MAX_SCAN_REQUESTS.
void devs_set_scan_requests(unsigned requests);
/// Calls `cb` for every printer; -1 when a callback stopped the walk.
int devs_map(devs_map_cb cb, void *user_data);
/// Subscribes to the scheduler's printer events (added, deleted, modified,
/// configuration changed), delivered by polling. 0, or -1 after a warning
/// (a warning only the first time in a row).
int devs_subscribe();
/// Fetches the events that arrived since the last poll, renewing the
/// subscription before its lease runs out and subscribing again when it is
/// gone. The number of events, or -1 when the scheduler could not be asked.
int devs_poll_events();
/// Cancels the subscription, if there is one.
void devs_unsubscribe();
/// The printer with identifier `id`, or null.
dev *find_dev(uint32_t id);
/// The area a page is painted over: the paper in points, portrait. A
/// landscape page is turned a quarter turn to the left onto it (its top at
/// the paper's left edge), as CUPS turns landscape pages.
struct ps_page_area {
    int width = 595;
    int length = 842;
    bool landscape = false;
};
/// The page area of a paper given in hundredths of a millimetre.
ps_page_area page_area_of_paper(int width, int length, bool landscape);
/// The PostScript text of one page: the RGB image stretched over the page
/// area. 0 with a malloc'd buffer the caller frees; 1 with nothing to
/// release (also for an image of more than 2^31 - 1 bytes).
int generate_ps_page(char **out_buf, size_t *out_len, const uint8_t *rgb, int width, int height,
                     const ps_page_area &area);
/// Cancels and drops every open job of `client`, without messages.
void job_remove_all(net_client *client);

/// Starts job `key` of `client` on a printer: a CUPS job with options from
/// the job settings of the start-doc payload and a PostScript document.
void doc_start(net_client *client, uint32_t printer_id, uint32_t key, const char *title,
               const uint8_t *settings);
/// Decodes one page image and writes it into the job's document; the job
/// is finished when its announced total is reached.
void doc_page(net_client *client, uint32_t key, const uint8_t *data, uint32_t length);
/// Sets the page total, finishing the job when that many pages are in.
void doc_end(net_client *client, uint32_t key, uint32_t total);
void jod_cancel(net_client *client, uint32_t key);
void jod_hold(net_client *client, uint32_t key);
void jod_release(net_client *client, uint32_t key);
/// Fills the 92-byte surface reply for a surface query; -1 for an unknown printer.
int dev_get_surface(uint32_t printer_id, const uint8_t *query, uint8_t *reply);
