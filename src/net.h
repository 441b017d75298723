// The client protocol's connections: each one read as its messages come,
// its commands handled, and the notices every ready client is sent.
#pragma once

#include "jobs.h"
#include "net-records.h"

struct net_client;

/// Wraps an accepted socket into a connection and sends the handshake.
/// -1 when it could not be set up; the socket is then closed.
int net_client_init(int sock);
/// Releases one connection and ends the process's event loop.
void free_client(net_client *client);
/// Releases every connection of the process.
void free_all_clients();
/// The first of the process's connections (each links the next); null
/// when there is none.
net_client *net_first_client();

/// Printer-added notice to every ready client.
void net_notify_plug(uint32_t id, const char *name, int is_default, const uint8_t *caps,
                     int32_t caps_len);
/// Printer-removed notice to every ready client.
void net_notify_unplug(uint32_t id);
/// Job-completed message with the job's outcome (STATUS_*); releases the
/// connection when it cannot be sent.
void net_job_completed(net_client *client, uint32_t key, job_end end);
/// The same for a job that ended outside any message of its connection
/// (its printer left); nothing when the connection has gone.
void net_job_ended(job_owner owner, uint32_t key, job_end end);
