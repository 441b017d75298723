// Print jobs of a client process: start-doc, pages and end-doc into one CUPS
// job each, job control, and surface queries.
#pragma once

#include <cstdint>

struct net_client;

/// Tells a client how its job ended (a STATUS_* of the job-completed message).
using job_completed_fn = void (*)(net_client *client, uint32_t key, int8_t status);
/// Sets who is told when jobs end, and has the registry end the jobs of a
/// printer that leaves it.
/// Whether the client has sent a cancel of job `key` that waits behind the
/// message being handled.
using cancel_waiting_fn = bool (*)(net_client *client, uint32_t key);
void jobs_setup(job_completed_fn notice, cancel_waiting_fn cancel_waiting = nullptr);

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
/// Cancels and drops every open job of `client`, without messages.
void job_remove_all(net_client *client);
/// Fills the 92-byte surface reply for a surface query; -1 for an unknown printer.
int dev_get_surface(uint32_t printer_id, const uint8_t *query, uint8_t *reply);
