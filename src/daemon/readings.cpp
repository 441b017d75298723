// The printer reader seen from the daemon: started, read from, and
// started again.
#include "readings.h"

#include "handles.h"
#include "log.h"
#include "main.h"
#include "reading.h"
#include "retry.h"
#include "reader/reader.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <cstring>

namespace {

void (*forget_in_child)() = nullptr;
pid_t reader_pid = 0;
bufferevent_ptr reader_stream;
std::shared_ptr<const std::string> current;
bool stopping = false;

void start_reader();
retry_timer restart(1, 60, start_reader);

void end_stream()
{
    reader_stream.reset();
}

void read_cb(bufferevent *bev, void *)
{
    evbuffer *in = bufferevent_get_input(bev);
    for (;;) {
        uint32_t length = 0;
        if (evbuffer_copyout(in, &length, sizeof length) != static_cast<ssize_t>(sizeof length))
            return;
        if (length > READING_MAX) {
            LOGE("reading of %u bytes refused: more than %zu", length, READING_MAX);
            end_stream();
            if (reader_pid > 0)
                kill(reader_pid, SIGTERM);
            return;
        }
        if (evbuffer_get_length(in) < sizeof length + length) {
            // Room for the whole reading, read in as it comes.
            bufferevent_setwatermark(bev, EV_READ, sizeof length + length, 0);
            return;
        }
        bufferevent_setwatermark(bev, EV_READ, 0, 0);
        evbuffer_drain(in, sizeof length);
        std::string bytes(length, '\0');
        evbuffer_remove(in, bytes.data(), length);
        std::optional<printer_reading> r = decode_reading(bytes);
        if (!r) {
            LOGE("reading of %u bytes refused: not well-formed", length);
            continue;
        }
        LOGD("reading of %zu destinations, %u bytes", r->dests.size(), length);
        current = std::make_shared<const std::string>(std::move(bytes));
        restart.succeeded();
    }
}

void event_cb(bufferevent *, short what, void *)
{
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        end_stream();
}

void start_reader()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        LOGE("unable to create the reader's stream: %d", -errno);
        restart.schedule();
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        LOGE("unable to create the reader: %d", -errno);
        close(pair[0]);
        close(pair[1]);
        restart.schedule();
        return;
    }
    if (pid == 0) {
        close(pair[0]);
        if (event_reinit(ev_base) != 0) {
            LOGE("unable to reinitialize");
            std::exit(1);
        }
        if (forget_in_child)
            forget_in_child();
        reader_process_start(pair[1]);
        return;
    }
    close(pair[1]);
    reader_pid = pid;
    LOGD("printer reader %li", static_cast<long>(pid));
    reader_stream.reset(bufferevent_socket_new(ev_base, pair[0], BEV_OPT_CLOSE_ON_FREE));
    if (!reader_stream) {
        close(pair[0]);
        LOGE("unable to read from the reader");
        return;
    }
    bufferevent_setcb(reader_stream.get(), read_cb, nullptr, event_cb, nullptr);
    bufferevent_enable(reader_stream.get(), EV_READ);
}

} // namespace

void readings_start(void (*forget)())
{
    forget_in_child = forget;
    stopping = false;
    start_reader();
}

std::shared_ptr<const std::string> readings_current()
{
    return current;
}

bool readings_reaped(pid_t pid)
{
    if (pid <= 0 || pid != reader_pid)
        return false;
    reader_pid = 0;
    end_stream();
    if (stopping)
        return true;
    const int seconds = restart.schedule();
    LOGW("the printer reader ended: started again in %i s", seconds);
    return true;
}

void readings_forget()
{
    restart.cancel();
    reader_stream.reset();
    current.reset();
    reader_pid = 0;
}

void readings_stop()
{
    stopping = true;
    restart.cancel();
    reader_stream.reset();
}
