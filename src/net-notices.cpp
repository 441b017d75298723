// What every ready client of this process is told unasked: printers that
// come and go, and jobs that ended outside any message of their own.
#include "net.h"

#include "log.h"
#include "net-client.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstdint>

// Writes notices to clients by walking the connection list, releasing a connection whose write
// fails. Plug and unplug notices go only to connections in CLIENT_READY, while a job's end goes to
// the one connection whose address matches its owner. Because free_client unlinks and destroys the
// connection, a walk either reads the successor beforehand or stops after the release.
void net_notify_plug(uint32_t id, const char *name, int is_default, const uint8_t *caps,
                     int32_t caps_len)
{
    buffer_ptr record(evbuffer_new());
    buffer_ptr outgoing(evbuffer_new());
    if (!record || !outgoing) {
        LOGE("no free memory");
        return;
    }
    if (add_printer_info(record.get(), id, name, is_default, caps, caps_len) != 0)
        return;
    size_t length = evbuffer_get_length(record.get());
    if (length > UINT32_MAX) {
        LOGE("too long");
        return;
    }
    for (net_client *c = net_first_client(); c;) {
        net_client *next = c->next.get();
        if (c->state == CLIENT_READY) {
            // The reference shares the record's bytes, so one encoding serves the whole walk. It
            // is taken before the header goes out, so a failure here leaves no header without its
            // payload.
            if (evbuffer_add_buffer_reference(outgoing.get(), record.get()) != 0) {
                LOGE("unable to copy");
                break;
            }
            if (send_header(c->bev.get(), CMD_PRINTER_PLUGGED, STATUS_OK,
                            static_cast<uint32_t>(length), 0) != 0) {
                // The record was not handed over; left here, it would give the next client two
                // records behind a header announcing one.
                evbuffer_drain(outgoing.get(), evbuffer_get_length(outgoing.get()));
                free_client(c);
            } else if (bufferevent_write_buffer(c->bev.get(), outgoing.get()) != 0) {
                LOGE("unable to send");
                evbuffer_drain(outgoing.get(), evbuffer_get_length(outgoing.get()));
                free_client(c);
            }
        }
        c = next;
    }
}

void net_notify_unplug(uint32_t id)
{
    for (net_client *c = net_first_client(); c;) {
        net_client *next = c->next.get();
        if (c->state == CLIENT_READY) {
            uint8_t payload[4];
            put_u32(payload, id);
            if (send_header(c->bev.get(), CMD_PRINTER_UNPLUGGED, STATUS_OK, 4, 0) != 0) {
                free_client(c);
            } else if (bufferevent_write(c->bev.get(), payload, sizeof payload) != 0) {
                LOGE("unable to send");
                free_client(c);
            }
        }
        c = next;
    }
}

// On failure the client is destroyed, so a caller must not touch it afterwards.
void net_job_completed(net_client *client, uint32_t key, job_end end)
{
    if (send_job_completed(client, key, end) != 0)
        free_client(client);
}

void net_job_ended(job_owner owner, uint32_t key, job_end end)
{
    for (net_client *c = net_first_client(); c; c = c->next.get())
        if (owner_of(c) == owner) {
            net_job_completed(c, key, end);
            return;
        }
}
