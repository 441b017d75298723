// The client protocol's connections: framing and time-outs, the dispatcher,
// the handshake, the printer list and the document commands.
#include "net.h"

#include "bounds.h"
#include "devs.h"
#include "handles.h"
#include "jobs.h"
#include "log.h"
#include "long-message.h"
#include "net-client.h"
#include "loop.h"
#include "scheduler.h"

#include <cups/cups.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

owning_list<net_client> client_list;

unsigned long conn_id(const net_client *client)
{
    return client->serial;
}

unsigned long connections_made = 0;

// The one line a ready connection leaves at the information level: whose
// it is and what it is offered.
void log_connection(const net_client *client)
{
    struct names {
        std::string text;
        unsigned count = 0;
    } offered;
    devs_map(
        [](uint32_t, const char *name, int is_default, const uint8_t *, int32_t, void *arg) {
            auto *o = static_cast<names *>(arg);
            if (o->count < 8)
                o->text += std::string(o->count ? ", " : "") + name + (is_default ? " (default)" : "");
            else if (o->count == 8)
                o->text += ", ...";
            ++o->count;
            return 0;
        },
        &offered);
    LOGI("%s (uid %u) connected with client %s: %u printer%s offered%s%s",
         log_escaped(cupsUser()).c_str(), static_cast<unsigned>(getuid()), client->version.c_str(),
         offered.count, offered.count == 1 ? "" : "s", offered.count ? ": " : "",
         log_escaped(offered.text).c_str());
}

// Tells the client how its job stands after a command: a job that has
// ended gets its job-completed message.
int tell_outcome(net_client *client, uint32_t key, const job_answer &outcome)
{
    return outcome ? send_job_completed(client, key, *outcome) : 0;
}

bool cancel_waiting(net_client *client, uint32_t key);

int send_handshake(bufferevent *bev)
{
    if (send_header(bev, CMD_HANDSHAKE, STATUS_OK, HANDSHAKE_SIZE, 0) != 0)
        return -1;
    uint8_t hs[HANDSHAKE_SIZE] = {};
    put_u32(hs + handshake_at::proto_version, PROTO_VERSION);
    std::memcpy(hs + handshake_at::version_text, PROGRAM_VERSION, std::strlen(PROGRAM_VERSION));
    put_u32(hs + handshake_at::flags, 1);
    if (bufferevent_write(bev, hs, sizeof hs) != 0) {
        LOGE("unable to send");
        return -1;
    }
    return 0;
}

int recv_handshake(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    switch (client->state) {
    case CLIENT_NEW: {
        if (msg.length < HANDSHAKE_SIZE) {
            LOGE("protocol error");
            return -1;
        }
        uint32_t version = get_u32(payload + handshake_at::proto_version);
        uint32_t flags = get_u32(payload + handshake_at::flags);
        const char *text = reinterpret_cast<const char *>(payload + handshake_at::version_text);
        const std::string shown =
            log_escaped({text, strnlen(text, handshake_at::version_text_size)});
        int8_t status = version != PROTO_VERSION ? STATUS_BAD_VERSION
                        : (flags & 1) == 0       ? STATUS_NO_FLAGS
                                                 : STATUS_OK;
        if (status != STATUS_OK) {
            LOGW("incompatible version %s: 0x%x/0x%x", shown.c_str(), version, flags);
            client->state = CLIENT_REJECTED;
        } else {
            LOGD("remote version %s: 0x%x/0x%x", shown.c_str(), version, flags);
            client->version = shown;
            client->wants_job_ids = (flags & HANDSHAKE_JOB_IDS) != 0;
            client->state = CLIENT_AGREED;
        }
        return send_header(client->bev.get(), CMD_HANDSHAKE, status, 0, 0) != 0 ? -1 : 0;
    }
    case CLIENT_AGREED:
        if (msg.status != 0) {
            LOGW("status %hhi", msg.status);
            return -1;
        }
        client->state = CLIENT_READY;
        client->handshake_timer.reset();
        log_connection(client);
        return 0;
    case CLIENT_REJECTED:
        LOGD("status %hhi", msg.status);
        return -1;
    default:
        LOGE("protocol error");
        return -1;
    }
}

int list_printer_cb(uint32_t id, const char *name, int is_default, const uint8_t *caps,
                    int32_t caps_len, void *user_data)
{
    auto *buffer = static_cast<evbuffer *>(user_data);
    if (add_printer_info(buffer, id, name, is_default, caps, caps_len) != 0)
        return -1;
    uint8_t *count = evbuffer_pullup(buffer, 4);
    if (!count) {
        LOGE("unable to pull up");
        return -1;
    }
    put_u32(count, get_u32(count) + 1);
    return 0;
}

int send_printer_list(net_client *client, const msg_header &msg)
{
    buffer_ptr buffer(evbuffer_new());
    if (!buffer) {
        LOGE("no free memory");
        return -1;
    }
    uint8_t zero[4] = {};
    if (evbuffer_add(buffer.get(), zero, sizeof zero) != 0) {
        LOGE("unable to add");
        return -1;
    }
    if (devs_map(list_printer_cb, buffer.get()) != 0) {
        LOGE("unable to map");
        return -1;
    }
    const uint8_t *count = evbuffer_pullup(buffer.get(), 4);
    if (!count) {
        LOGE("unable to pull up");
        return -1;
    }
    LOGD("count %u", get_u32(count));
    size_t length = evbuffer_get_length(buffer.get());
    if (length > UINT32_MAX) {
        LOGE("too long");
        return -1;
    }
    if (send_header(client->bev.get(), CMD_PRINTER_LIST, STATUS_OK, static_cast<uint32_t>(length),
                    msg.req_id) != 0)
        return -1;
    if (bufferevent_write_buffer(client->bev.get(), buffer.get()) != 0) {
        LOGE("unable to send");
        return -1;
    }
    return 0;
}

constexpr const char *JOB_TITLE = "rizarur";

// Refuses a malformed message; logged under the handler's own name.
#define RETURN_PROTOCOL_ERROR()                                                                   \
    do {                                                                                           \
        LOGE("protocol error");                                                                    \
        return -1;                                                                                 \
    } while (0)

int recv_start_doc(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    if (msg.length < START_DOC_MIN)
        RETURN_PROTOCOL_ERROR();
    const uint32_t total = get_u32(payload + START_DOC_FIELDS_AT);
    if (msg.length < uint64_t{START_DOC_MIN} + total)
        RETURN_PROTOCOL_ERROR();
    std::span<const uint8_t> list(payload + START_DOC_FIELDS_AT, msg.length - START_DOC_FIELDS_AT);
    if (net_fields_check(list) != 0)
        RETURN_PROTOCOL_ERROR();
    const uint32_t key = get_u32(payload);
    return tell_outcome(client, key, doc_start(owner_of(client), get_u32(payload + 4), key, JOB_TITLE, payload));
}

int recv_page(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    if (msg.length < PAGE_MIN)
        RETURN_PROTOCOL_ERROR();
    const uint32_t total = get_u32(payload + PAGE_FIELDS_AT);
    if (msg.length < uint64_t{PAGE_MIN} + total)
        RETURN_PROTOCOL_ERROR();
    std::span<const uint8_t> list(payload + PAGE_FIELDS_AT, msg.length - PAGE_FIELDS_AT);
    if (net_fields_check(list) != 0)
        RETURN_PROTOCOL_ERROR();
    const uint8_t *image = net_field_find(list, TAG_IMAGE);
    if (!image)
        RETURN_PROTOCOL_ERROR();
    std::span<const uint8_t> data = net_field_value(image);
    const uint32_t key = get_u32(payload);
    return tell_outcome(client, key,
                  doc_page(owner_of(client), key, data.data(), static_cast<uint32_t>(data.size()),
                           [client, key] { return cancel_waiting(client, key); }));
}

int recv_end_doc(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    if (msg.length < END_DOC_MIN)
        RETURN_PROTOCOL_ERROR();
    const uint32_t key = get_u32(payload);
    return tell_outcome(client, key, doc_end(owner_of(client), key, get_u32(payload + 4)));
}

int recv_job_ctl(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    if (msg.length < JOB_CTL_MIN)
        RETURN_PROTOCOL_ERROR();
    const uint32_t key = get_u32(payload);
    const uint32_t code = get_u32(payload + 4);
    switch (code) {
    case JOB_CTL_COMPLETED: return 0;
    case JOB_CTL_CANCEL: jod_cancel(owner_of(client), key); return 0;
    case JOB_CTL_HOLD: jod_hold(owner_of(client), key); return 0;
    case JOB_CTL_RELEASE: jod_release(owner_of(client), key); return 0;
    default:
        LOGE("unknown command: %u", code);
        RETURN_PROTOCOL_ERROR();
    }
}

int recv_query_surface(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    if (msg.length < QUERY_SURFACE_MIN)
        RETURN_PROTOCOL_ERROR();
    uint8_t reply[SURFACE_INFO_SIZE];
    const int8_t status = dev_get_surface(get_u32(payload), payload, reply) == 0 ? STATUS_OK
                                                                                : STATUS_NO_PRINTER;
    if (send_header(client->bev.get(), CMD_QUERY_SURFACE, status,
                    status == STATUS_OK ? SURFACE_INFO_SIZE : 0, msg.req_id) != 0)
        return -1;
    if (status == STATUS_OK && bufferevent_write(client->bev.get(), reply, sizeof reply) != 0) {
        LOGE("unable to send");
        return -1;
    }
    return 0;
}

// A message handler: non-zero releases the connection.
using msg_handler = int (*)(net_client *client, const msg_header &msg, const uint8_t *payload);

int recv_printer_list(net_client *client, const msg_header &msg, const uint8_t *)
{
    return send_printer_list(client, msg);
}

int recv_nop(net_client *, const msg_header &, const uint8_t *)
{
    return 0;
}

// The handler of a command; null for a command the service does not know.
msg_handler find_handler(uint32_t cmd)
{
    switch (cmd) {
    case CMD_HANDSHAKE: return recv_handshake;
    case CMD_PRINTER_LIST: return recv_printer_list;
    case CMD_START_DOC: return recv_start_doc;
    case CMD_PAGE: return recv_page;
    case CMD_END_DOC: return recv_end_doc;
    case CMD_JOB_CTL: return recv_job_ctl;
    case CMD_NOP: return recv_nop;
    case CMD_QUERY_SURFACE: return recv_query_surface;
    default: return nullptr;
    }
}

void read_cb(bufferevent *bev, void *arg);
void event_cb(bufferevent *bev, short events, void *arg);

// Once the client has read enough of its replies, its requests are read
// again, those already here first.
void write_cb(bufferevent *bev, void *arg)
{
    auto *client = static_cast<net_client *>(arg);
    if (!client->reading_paused ||
        evbuffer_get_length(bufferevent_get_output(bev)) > limits().max_unread / 2)
        return;
    client->reading_paused = false;
    LOGD("replies read: requests are read again 0x%lx", conn_id(client));
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    bufferevent_setcb(bev, read_cb, nullptr, event_cb, client);
    bufferevent_enable(bev, EV_READ);
    read_cb(bev, client);
}

void wait_for_rest(net_client *client, bool partial);

// A client that sends requests and leaves their replies unread would make
// the output grow without end: its requests wait until it reads.
bool pause_if_unread(bufferevent *bev, net_client *client)
{
    const size_t unread = evbuffer_get_length(bufferevent_get_output(bev));
    if (unread <= limits().max_unread)
        return false;
    client->reading_paused = true;
    // The client is not asked to send while it is not read.
    wait_for_rest(client, false);
    LOGW("%zu bytes of replies unread by the client: its requests wait 0x%lx", unread,
         conn_id(client));
    bufferevent_disable(bev, EV_READ);
    bufferevent_setwatermark(bev, EV_WRITE, limits().max_unread / 2, 0);
    bufferevent_setcb(bev, read_cb, write_cb, event_cb, client);
    return true;
}

// What has come of the client's messages: those taken in, the one being
// gathered, what waits in the input.
uint64_t arrived(const net_client *client)
{
    const evbuffer *input = bufferevent_get_input(client->bev.get());
    return client->consumed + client->arriving.size + (input ? evbuffer_get_length(input) : 0);
}

// A message begun and not finished must keep arriving: it is looked at
// once a window of the idle time-out has passed, the window starting when
// the message does (more of it does not start the window again).
void wait_for_rest(net_client *client, bool partial)
{
    if (!partial) {
        event_del(client->idle_timer.get());
        client->window_open = false;
        return;
    }
    if (client->window_open)
        return;
    const timeval idle{static_cast<time_t>(limits().idle_timeout), 0};
    client->window_open = event_add(client->idle_timer.get(), &idle) == 0;
    client->window_mark = arrived(client);
}

// The handler of a message the memory budget could not hold, of which only
// its first REFUSED_HEAD bytes are kept: a page fails its job as a page
// that cannot be converted does, a start-doc its job at once; anything
// else is dropped.
int refused_message(net_client *client, const msg_header &msg, const uint8_t *payload)
{
    const uint32_t key = get_u32(payload);
    if (msg.cmd == CMD_PAGE)
        return tell_outcome(client, key, doc_page(owner_of(client), key, nullptr, 0, nullptr));
    if (msg.cmd == CMD_START_DOC)
        return send_job_completed(client, key, {STATUS_JOB_FAILED, 0});
    LOGW("command %u of %u bytes dropped 0x%lx", msg.cmd, msg.length, conn_id(client));
    return 0;
}

// Cuts the input into messages and dispatches each complete one.
void read_cb(bufferevent *bev, void *arg)
{
    auto *client = static_cast<net_client *>(arg);
    evbuffer *input = bufferevent_get_input(bev);
    if (!input) {
        LOGE("unable to get input buffer");
        free_client(client);
        return;
    }
    for (;;) {
        if (pause_if_unread(bev, client))
            return;
        // The next complete message: a long one put together here, or one
        // made contiguous in the input buffer (drained once handled).
        long_message &m = client->arriving;
        long_message assembled;
        const uint8_t *whole = nullptr;
        size_t in_input = 0;
        if (m.needed != 0) {
            if (!take_arriving(m, input) ||
                (evbuffer_get_length(input) == 0 && !read_arriving(m, bufferevent_getfd(bev)))) {
                free_client(client);
                return;
            }
            if (m.size < m.needed) {
                bufferevent_setwatermark(bev, EV_READ, std::min(m.needed - m.size, LONG_MESSAGE_PIECE), 0);
                wait_for_rest(client, true);
                return;
            }
            assembled = std::move(m);
            m = {};
            client->consumed += assembled.size;
            whole = assembled.refused ? assembled.head : assembled.data.get();
        } else {
            const size_t available = evbuffer_get_length(input);
            if (available < MSG_HEADER_SIZE) {
                // The first byte of a header wakes the loop, so that the
                // window the rest must arrive in starts with it.
                bufferevent_setwatermark(bev, EV_READ, available == 0 ? 0 : MSG_HEADER_SIZE, 0);
                wait_for_rest(client, available > 0);
                // All read and no job open: nothing needs the scheduler.
                if (available == 0 && !jobs_open())
                    scheduler_let_go();
                return;
            }
            const uint8_t *head = evbuffer_pullup(input, MSG_HEADER_SIZE);
            if (!head) {
                LOGE("unable to pullup buffer");
                free_client(client);
                return;
            }
            const msg_header msg = decode_header(head);
            if (msg.length > limits().max_message) {
                LOGE("message too long: %u", msg.length);
                free_client(client);
                return;
            }
            const uint64_t needed = MSG_HEADER_SIZE + uint64_t{msg.length};
            if (needed >= LONG_MESSAGE) {
                m.needed = static_cast<size_t>(needed);
                continue;
            }
            if (needed > available) {
                // The read callback runs again once the whole message is here.
                bufferevent_setwatermark(bev, EV_READ, static_cast<size_t>(needed), 0);
                wait_for_rest(client, true);
                return;
            }
            whole = evbuffer_pullup(input, static_cast<ev_ssize_t>(needed));
            if (!whole) {
                LOGE("unable to pullup buffer");
                free_client(client);
                return;
            }
            in_input = static_cast<size_t>(needed);
            client->consumed += in_input;
        }
        // The message is whole: the next one has a window of its own.
        wait_for_rest(client, false);

        const msg_header msg = decode_header(whole);
        LOGD("cmd %u/%hhi/%u", msg.cmd, msg.status, msg.length);
        if (!assembled.refused)
            LOG_DUMP_BYTES(whole, MSG_HEADER_SIZE + uint64_t{msg.length});
        if (msg.cmd != CMD_HANDSHAKE && client->state != CLIENT_READY) {
            LOGE("command before initialization 0x%lx", conn_id(client));
            free_client(client);
            return;
        }
        // A refused message is handled as any other: its handler may end the
        // connection. Handlers never release it themselves.
        if (msg_handler handler = assembled.refused ? refused_message : find_handler(msg.cmd)) {
            client->handling = in_input;
            if (handler(client, msg, whole + MSG_HEADER_SIZE) != 0) {
                free_client(client);
                return;
            }
        } else {
            LOGW("unknown command %u", msg.cmd);
        }
        if (in_input != 0 && evbuffer_drain(input, in_input) != 0) {
            LOGE("unable to drain buffer");
            free_client(client);
            return;
        }
    }
}

// True when the client has sent, behind the message being handled, a
// cancel of its job `key` (read from the socket now, while a long page is
// converted; it is then handled in its turn as well).
bool cancel_waiting(net_client *client, uint32_t key)
{
    if (!client || !client->bev)
        return false;
    // What the client has sent meanwhile, taken in now (the loop is busy
    // with the page), then looked through, message by message, behind the
    // one being handled. A message handled from the input buffer itself
    // (a short one) must not move: then only what is there already counts.
    evbuffer *input = bufferevent_get_input(client->bev.get());
    const evutil_socket_t fd = bufferevent_getfd(client->bev.get());
    if (!input || fd < 0)
        return false;
    // The buffer event keeps its input's end frozen to anyone but itself.
    for (int i = 0; client->handling == 0 && i < 16 && evbuffer_get_length(input) < limits().max_unread; ++i) {
        evbuffer_unfreeze(input, 0);
        const int n = evbuffer_read(input, fd, 65536);
        evbuffer_freeze(input, 0);
        if (n <= 0)
            break;
    }
    size_t at = client->handling;
    const size_t length = evbuffer_get_length(input);
    while (at + MSG_HEADER_SIZE <= length) {
        uint8_t head[MSG_HEADER_SIZE];
        evbuffer_ptr pos;
        if (evbuffer_ptr_set(input, &pos, at, EVBUFFER_PTR_SET) != 0 ||
            evbuffer_copyout_from(input, &pos, head, sizeof head) != static_cast<ev_ssize_t>(sizeof head))
            return false;
        const msg_header msg = decode_header(head);
        const uint64_t end = at + MSG_HEADER_SIZE + uint64_t{msg.length};
        if (end > length)
            return false;
        if (msg.cmd == CMD_JOB_CTL && msg.length >= JOB_CTL_MIN) {
            uint8_t body[JOB_CTL_MIN];
            evbuffer_ptr_set(input, &pos, at + MSG_HEADER_SIZE, EVBUFFER_PTR_SET);
            if (evbuffer_copyout_from(input, &pos, body, sizeof body) == static_cast<ev_ssize_t>(sizeof body) &&
                get_u32(body) == key && get_u32(body + 4) == JOB_CTL_CANCEL)
                return true;
        }
        at = static_cast<size_t>(end);
    }
    return false;
}

void event_cb(bufferevent *, short events, void *arg)
{
    auto *client = static_cast<net_client *>(arg);
    if (events & BEV_EVENT_EOF) {
        LOGD("disconnected 0x%lx", conn_id(client));
        free_client(client);
    } else if (events & BEV_EVENT_ERROR) {
        LOGE("error 0x%lx", conn_id(client));
        free_client(client);
    } else {
        LOGD("event %hu  0x%lx", static_cast<unsigned short>(events), conn_id(client));
    }
}

} // namespace

namespace {

void handshake_timeout_cb(evutil_socket_t, short, void *arg)
{
    auto *client = static_cast<net_client *>(arg);
    LOGW("no handshake within %u s: connection released 0x%lx", limits().handshake_timeout,
         conn_id(client));
    free_client(client);
}

void idle_timeout_cb(evutil_socket_t, short, void *arg)
{
    auto *client = static_cast<net_client *>(arg);
    client->window_open = false;
    const uint64_t now = arrived(client), got = now - client->window_mark;
    const uint64_t needed = limits().min_rate * limits().idle_timeout;
    if (got == 0) {
        LOGW("a message left unfinished for %u s: connection released 0x%lx", limits().idle_timeout,
             conn_id(client));
        free_client(client);
        return;
    }
    if (got < needed) {
        LOGW("a message arriving at %llu bytes a second, less than the %llu required: connection released 0x%lx",
             static_cast<unsigned long long>(got / limits().idle_timeout),
             static_cast<unsigned long long>(limits().min_rate), conn_id(client));
        free_client(client);
        return;
    }
    wait_for_rest(client, true);
}

} // namespace

int net_client_init(int sock)
{
    evutil_make_socket_nonblocking(sock);
    std::unique_ptr<net_client> client;
    try {
        client = std::make_unique<net_client>();
    } catch (const std::bad_alloc &) {
        LOGE("no free memory");
        close(sock);
        return -1;
    }
    client->bev.reset(
        bufferevent_socket_new(ev_base, sock, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS));
    if (!client->bev) {
        LOGE("connection failed");
        close(sock);
        return -1;
    }
    client->handshake_timer.reset(evtimer_new(ev_base, handshake_timeout_cb, client.get()));
    client->idle_timer.reset(evtimer_new(ev_base, idle_timeout_cb, client.get()));
    const timeval handshake{static_cast<time_t>(limits().handshake_timeout), 0};
    if (!client->handshake_timer || !client->idle_timer ||
        event_add(client->handshake_timer.get(), &handshake) != 0) {
        LOGE("unable to create connection timers");
        close(sock);
        return -1;
    }
    bufferevent_setcb(client->bev.get(), read_cb, nullptr, event_cb, client.get());
    if (bufferevent_enable(client->bev.get(), EV_READ | EV_WRITE) != 0) {
        LOGE("unable to set buffer events");
        return -1; // the bufferevent closes the socket
    }
    client->serial = ++connections_made;
    net_client *record = client_list.append(std::move(client));
    LOGD("new connection 0x%lx", conn_id(record));
    if (send_handshake(record->bev.get()) != 0)
        free_client(record);
    return 0;
}

void free_client(net_client *client)
{
    LOGD("0x%lx", conn_id(client));
    std::unique_ptr<net_client> self = client_list.unlink(client);
    job_remove_all(owner_of(client));
    self.reset();
    event_base_loopbreak(ev_base);
}

net_client *net_first_client()
{
    return client_list.first.get();
}

void free_all_clients()
{
    while (client_list.first)
        free_client(client_list.first.get());
}
