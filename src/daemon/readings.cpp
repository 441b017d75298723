// The printer reader seen from the daemon: started, read from, and
// started again.
#include "readings.h"

#include "handles.h"
#include "log.h"
#include "loop.h"
#include "reading.h"
#include "retry.h"
#include "reader/reader.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstring>

namespace {

// Forks the printer reader, keeps the last well-formed reading it sent and numbers each one with a
// generation. Frames come in through read_cb, which checks kind and length, and handle_frame then
// stores a reading or answers a round of SYNC. Client processes that ask share rounds through
// `waiting`, and generation 0 tells them that no reading is known to be current. Losing the stream
// only ends the asking: the new start is scheduled in readings_reaped, once the process itself is
// gone. All of it shares unlocked state.
void (*forget_in_child)() = nullptr;
pid_t reader_pid = 0;
// The reader is stopped (by a signal): it answers nothing until continued.
bool reader_stopped = false;
bufferevent_ptr reader_stream;
// Outlives the reader it came from: end_stream leaves it, so readings_current still hands it out
// while no reader runs.
held_reading current;
void (*tell_news)(const std::string &bytes, uint64_t generation) = [](const std::string &, uint64_t) {};
bool stopping = false;

void start_reader();
retry_timer restart(1, 60, start_reader);

// Client processes waiting to hear which reading is current, each with the
// round of SYNC whose answer answers it.
void (*tell_synced)(pid_t, uint64_t) = [](pid_t, uint64_t) {};
std::vector<std::pair<pid_t, uint32_t>> waiting;
uint32_t last_round = 0;
// Cleared by the answer to last_round alone; a late answer to an earlier, stalled round leaves it
// set.
bool round_in_flight = false;
std::chrono::steady_clock::time_point round_sent;
// A round the reader has not answered in this long (it is busy with a long
// scan) no longer holds up new ones.
constexpr auto ROUND_STALL = std::chrono::seconds(2);

void answer_waiting(uint32_t up_to, uint64_t generation)
{
    // remove_if tests each entry once, so each process is told once. tell_synced must not call
    // readings_sync from here, as that may append to the vector being walked.
    auto answered = [&](const std::pair<pid_t, uint32_t> &w) {
        if (w.second > up_to)
            return false;
        tell_synced(w.first, generation);
        return true;
    };
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), answered), waiting.end());
}

void send_round()
{
    ++last_round;
    char payload[SYNC_PAYLOAD];
    std::memcpy(payload, &last_round, sizeof last_round);
    const std::string frame = encode_frame(FRAME_SYNC, {payload, sizeof payload});
    if (!reader_stream || bufferevent_write(reader_stream.get(), frame.data(), frame.size()) != 0) {
        // Nobody is left waiting for an answer that cannot come.
        answer_waiting(UINT32_MAX, 0);
        return;
    }
    round_in_flight = true;
    round_sent = std::chrono::steady_clock::now();
}

void end_stream()
{
    reader_stream.reset();
    round_in_flight = false;
    answer_waiting(UINT32_MAX, 0);
}

// One frame from the reader, its kind and length checked.
void handle_frame(uint8_t kind, std::string bytes)
{
    if (kind == FRAME_SYNCED) {
        uint32_t round = 0;
        std::memcpy(&round, bytes.data(), sizeof round);
        // The byte after the round's four. A reading sent ahead of this frame on the stream has
        // already raised current.generation.
        const bool is_current = bytes[4] == 1;
        if (round == last_round)
            round_in_flight = false;
        answer_waiting(round, is_current ? current.generation : 0);
        // Those who asked during the round hold last_round + 1, the number send_round now takes.
        // With round 4 just answered, entries of 5 stay and round 5 goes out.
        if (!round_in_flight && !waiting.empty())
            send_round();
        return;
    }
    std::optional<printer_reading> r = decode_reading(bytes);
    if (!r) {
        LOGE("reading of %zu bytes refused: not well-formed", bytes.size());
        return;
    }
    LOGD("reading of %zu destinations, %zu bytes", r->dests.size(), bytes.size());
    // A new string, not the old one overwritten: whoever holds an earlier reading keeps its bytes
    // unchanged.
    current.bytes = std::make_shared<const std::string>(std::move(bytes));
    ++current.generation;
    // Told here and not at the fork: a reader counts as working only once a well-formed reading
    // has come.
    restart.succeeded();
    // Every client process hears of it: none asks the scheduler itself.
    tell_news(*current.bytes, current.generation);
}

void read_cb(bufferevent *bev, void *)
{
    evbuffer *in = bufferevent_get_input(bev);
    for (;;) {
        unsigned char head[frame_at::payload];
        // Copied, not drained: a header that is not yet whole stays in the buffer for the next
        // call.
        if (evbuffer_copyout(in, head, sizeof head) != static_cast<ssize_t>(sizeof head))
            return;
        const uint8_t kind = head[frame_at::kind];
        uint32_t length = 0;
        std::memcpy(&length, head + frame_at::length, sizeof length);
        const bool fits = kind == FRAME_READING   ? length <= READING_MAX
                          : kind == FRAME_SYNCED ? length == SYNCED_PAYLOAD
                                                 : false;
        if (!fits) {
            LOGE("the printer reader sent a frame of kind %u and %u bytes: ended", kind, length);
            // This frees `bev` and its input buffer, so neither may be touched afterwards.
            end_stream();
            if (reader_pid > 0)
                kill(reader_pid, SIGTERM);
            return;
        }
        if (evbuffer_get_length(in) < sizeof head + length) {
            // Room for the whole frame, read in as it comes.
            bufferevent_setwatermark(bev, EV_READ, sizeof head + length, 0);
            return;
        }
        // Back to no minimum, or a following shorter frame would sit unread below the old mark.
        bufferevent_setwatermark(bev, EV_READ, 0, 0);
        evbuffer_drain(in, sizeof head);
        std::string bytes(length, '\0');
        evbuffer_remove(in, bytes.data(), length);
        handle_frame(kind, std::move(bytes));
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
    // Output still buffered at the fork would be written by both processes.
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
        // Holding the daemon's end too, the reader would never see its stream close.
        close(pair[0]);
        // Before the daemon's events are let go of: until then the base may share its kernel event
        // queue with the daemon, and deleting events could disturb the daemon's.
        if (event_reinit(ev_base) != 0) {
            LOGE("unable to reinitialize");
            std::exit(1);
        }
        if (forget_in_child)
            forget_in_child();
        reader_process_start(pair[1]);
        return;
    }
    // With this copy left open, the reader's end would bring no end of file here.
    close(pair[1]);
    reader_pid = pid;
    reader_stopped = false;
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
    // Set before the fork, since the child calls its own copy.
    forget_in_child = forget;
    stopping = false;
    start_reader();
}

held_reading readings_current()
{
    return current;
}

void readings_set_sync_answer(void (*answer)(pid_t pid, uint64_t generation))
{
    tell_synced = answer;
}

void readings_set_news(void (*news)(const std::string &bytes, uint64_t generation))
{
    tell_news = news;
}

void readings_sync(pid_t pid)
{
    if (!reader_stream || !current.bytes || reader_stopped) {
        tell_synced(pid, 0);
        return;
    }
    // One question at a time of each process: asking again while waiting
    // adds nothing.
    for (const auto &w : waiting)
        if (w.first == pid)
            return;
    const bool stalled = round_in_flight && std::chrono::steady_clock::now() - round_sent > ROUND_STALL;
    if (!round_in_flight || stalled) {
        // Queued before sending, under the number send_round is about to take, so that a failed
        // write answers this process too.
        waiting.emplace_back(pid, last_round + 1);
        send_round();
    } else {
        // The round in flight was sent before this question and may have missed later printer
        // events, so only the next round's answer will do.
        waiting.emplace_back(pid, last_round + 1);
    }
}

bool readings_reaped(pid_t pid)
{
    if (pid <= 0 || pid != reader_pid)
        return false;
    reader_pid = 0;
    reader_stopped = false;
    end_stream();
    // Still true after readings_stop: the pid was the reader's, though no new one is started.
    if (stopping)
        return true;
    const int seconds = restart.schedule();
    LOGW("the printer reader ended: started again in %i s", seconds);
    return true;
}

void readings_paused(pid_t pid, bool stopped)
{
    if (pid <= 0 || pid != reader_pid || stopped == reader_stopped)
        return;
    reader_stopped = stopped;
    if (stopped) {
        LOGW("the printer reader is stopped: client processes check the queues themselves");
        // Those waiting hear now what they would after their wait.
        answer_waiting(UINT32_MAX, 0);
        // The first question after the reader goes on then sends a round at once.
        round_in_flight = false;
    } else {
        LOGI("the printer reader goes on");
    }
}

void readings_forget()
{
    reader_stopped = false;
    restart.cancel();
    reader_stream.reset();
    current = {};
    // Dropped without an answer: these processes are the daemon's to tell, not the forked copy's.
    waiting.clear();
    reader_pid = 0;
}

void readings_stop()
{
    // Keeps readings_reaped from scheduling another reader when this one ends.
    stopping = true;
    restart.cancel();
    reader_stream.reset();
}
