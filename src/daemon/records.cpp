// Client processes as the daemon knows them: whose they are, how many each
// user has, the CUPS jobs each has open, the memory each has been granted;
// and the channels over which they ask and report. The records are kept
// in files, so that a daemon started again cancels the jobs of processes
// that ended meanwhile and takes over those still serving, which reattach
// their channels to it.
#include "records.h"

#include "bounds.h"
#include "canceller.h"
#include "channel.h"
#include "handles.h"
#include "log.h"
#include "loop.h"
#include "readings.h"
#include "record-files.h"

#include <dirent.h>
#include <event2/util.h>
#include <poll.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A process found in the records that has not reattached by then is told
// of in the log; it is still watched, and what it left open is cancelled
// once it ends.
constexpr int REATTACH_SECONDS = 120;

struct child_record {
    owner of;
    // The process's start time: a reattach is accepted from this process
    // alone, not from a later one given the same pid.
    uint64_t start = 0;
    unique_fd channel;
    event_ptr watch;
    // A process taken over from an earlier daemon: not a child of this one,
    // so its end is seen on a pidfd.
    unique_fd pidfd;
    event_ptr end_watch;
    event_ptr reattach_timer;
    std::set<int> open_jobs;
    unsigned grants = 0; // room granted, no job reported yet
    uint64_t memory = 0;
    // After a reattach's reset, the memory the process holds may be
    // reported once.
    bool may_report_held = false;
    bool told_held = false; // a report out of turn is logged once
};

// Callbacks carry the pid and look it up here, because the record may be gone by the time they
// run.
std::map<pid_t, child_record> children;
// Open jobs and outstanding grants of each user; memory of each user and
// of all.
std::map<uid_t, unsigned> user_jobs;
std::map<uid_t, uint64_t> user_memory;
uint64_t all_memory = 0;

unique_fd channel_listener;
event_ptr channel_listen_event;

// The user's count is the open jobs plus the grants of that user's processes. It stops at 0
// instead of wrapping: 2 from 3 leaves 1, 5 from 3 leaves 0.
void release_user_jobs(uid_t uid, unsigned n)
{
    unsigned &count = user_jobs[uid];
    count = n > count ? 0 : count - n;
    if (count == 0)
        user_jobs.erase(uid);
}

void release_memory(child_record &c, uint64_t bytes)
{
    // No more is given back than this process holds: with 10 bytes held, a report of 50 releases
    // 10, and the user's other processes keep their share.
    bytes = std::min(bytes, c.memory);
    c.memory -= bytes;
    all_memory -= std::min(all_memory, bytes);
    uint64_t &mine = user_memory[c.of.who.uid];
    mine -= std::min(mine, bytes);
    if (mine == 0)
        user_memory.erase(c.of.who.uid);
}

// Checks no budget, so the totals may pass one; grant_memory then refuses until enough has been
// freed.
void hold_memory(child_record &c, uint64_t bytes)
{
    c.memory += bytes;
    user_memory[c.of.who.uid] += bytes;
    all_memory += bytes;
}

// Grants memory when both the user's budget and the budget of all allow;
// else which of them refused, logged.
uint64_t grant_memory(pid_t pid, child_record &c, uint64_t bytes)
{
    const uint64_t mine = user_memory.count(c.of.who.uid) ? user_memory[c.of.who.uid] : 0;
    const service_limits &l = limits();
    if (bytes > l.memory_per_user || mine > l.memory_per_user - bytes) {
        LOGW("client process %li: uid %u holds %llu bytes and asks for %llu more, over the user's %llu: "
             "refused",
             static_cast<long>(pid), static_cast<unsigned>(c.of.who.uid), static_cast<unsigned long long>(mine),
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(l.memory_per_user));
        return CHAN_NO_USER;
    }
    // What the user alone would take past the memory of all is too much
    // for the service whoever else holds any; less is refused only while
    // other users hold the rest.
    if (bytes > l.memory_total || mine > l.memory_total - bytes) {
        LOGW("client process %li: uid %u holds %llu bytes and asks for %llu more, over the %llu of all: "
             "refused",
             static_cast<long>(pid), static_cast<unsigned>(c.of.who.uid), static_cast<unsigned long long>(mine),
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(l.memory_total));
        return CHAN_NO_USER;
    }
    if (all_memory > l.memory_total - bytes) {
        LOGW("client process %li: all users hold %llu bytes; %llu more for uid %u would pass the %llu of all: "
             "refused",
             static_cast<long>(pid), static_cast<unsigned long long>(all_memory),
             static_cast<unsigned long long>(bytes), static_cast<unsigned>(c.of.who.uid),
             static_cast<unsigned long long>(l.memory_total));
        return CHAN_NO_ALL;
    }
    hold_memory(c, bytes);
    return 0;
}

client_record record_of(pid_t pid, const child_record &c)
{
    client_record r;
    r.pid = pid;
    r.start = c.start;
    r.of = c.of;
    r.jobs = c.open_jobs;
    return r;
}

void handle_record(pid_t pid, child_record &c, std::span<const uint8_t> bytes)
{
    const std::optional<chan_message> m = decode_chan_message(bytes);
    if (!m) {
        LOGW("a record of %zu bytes of kind %u from client process %li that cannot be: ignored", bytes.size(),
             bytes.empty() ? 0u : bytes[0], static_cast<long>(pid));
        return;
    }
    // Only the reports a reattach makes may follow its reset.
    if (m->kind != CHAN_SERVER && m->kind != CHAN_OPENED && m->kind != CHAN_MEM_HELD)
        c.may_report_held = false;
    switch (m->kind) {
    case CHAN_SERVER:
        c.of.server = m->server;
        c.of.port = m->port;
        save_record(record_of(pid, c));
        break;
    case CHAN_ASK: {
        unsigned &count = user_jobs[c.of.who.uid];
        const bool room = count < limits().jobs_per_user;
        if (room) {
            ++count;
            ++c.grants;
        } else {
            LOGW("uid %u has %u jobs open, the bound: job refused", static_cast<unsigned>(c.of.who.uid),
                 count);
        }
        send_chan_record(c.channel.get(), room ? CHAN_YES : CHAN_NO, 0);
        break;
    }
    case CHAN_OPENED:
        if (m->job <= 0 || c.open_jobs.size() >= RECORD_MAX_JOBS || !c.open_jobs.insert(m->job).second)
            break;
        if (c.grants > 0)
            --c.grants;
        else
            ++user_jobs[c.of.who.uid];
        save_record(record_of(pid, c));
        break;
    case CHAN_UNUSED:
        if (c.grants > 0) {
            --c.grants;
            release_user_jobs(c.of.who.uid, 1);
        }
        break;
    case CHAN_CLOSED:
        if (c.open_jobs.erase(m->job) != 0) {
            release_user_jobs(c.of.who.uid, 1);
            save_record(record_of(pid, c));
        }
        break;
    case CHAN_MEM_ASK: {
        const uint64_t refused = grant_memory(pid, c, m->amount);
        send_chan_record(c.channel.get(), refused == 0 ? CHAN_YES : CHAN_NO, 0, refused);
        break;
    }
    case CHAN_MEM_FREE:
        release_memory(c, m->amount);
        break;
    case CHAN_MEM_HELD:
        // What a reattached process holds, once, and no more than grants
        // would have given it.
        if (!c.may_report_held) {
            if (!c.told_held)
                LOGW("client process %li reported memory held other than after reattaching: ignored",
                     static_cast<long>(pid));
            c.told_held = true;
            break;
        }
        c.may_report_held = false;
        if (grant_memory(pid, c, m->amount) != 0)
            LOGW("client process %li reattached with %llu bytes held that its budget has no room for",
                 static_cast<long>(pid), static_cast<unsigned long long>(m->amount));
        break;
    case CHAN_SYNC:
        readings_sync(pid);
        break;
    case CHAN_RESET:
        release_user_jobs(c.of.who.uid, static_cast<unsigned>(c.open_jobs.size()) + c.grants);
        c.open_jobs.clear();
        c.grants = 0;
        release_memory(c, c.memory);
        c.may_report_held = true;
        break;
    }
}

// Reads what has come on a channel; false once it has ended.
bool read_channel(pid_t pid, child_record &c)
{
    for (;;) {
        uint8_t rec[chan_at::server + chan_at::server_max + 1];
        const ssize_t n = recv(c.channel.get(), rec, sizeof rec, MSG_DONTWAIT | MSG_TRUNC);
        if (n > static_cast<ssize_t>(sizeof rec)) {
            LOGW("a record of %zd bytes from client process %li: ignored", n, static_cast<long>(pid));
            continue;
        }
        if (n > 0) {
            handle_record(pid, c, {rec, static_cast<size_t>(n)});
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN; // 0: the client process has closed it
    }
}

void channel_cb(evutil_socket_t, short, void *arg)
{
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    auto it = children.find(pid);
    if (it == children.end() || read_channel(pid, it->second))
        return;
    // Kept until the process is reaped; a process taken over may reattach.
    child_record &c = it->second;
    // The event goes before its descriptor is closed, so the event base does not watch a closed or
    // reused number.
    c.watch.reset();
    c.channel.reset();
}

void watch_channel(pid_t pid, child_record &c)
{
    c.watch.reset(event_new(ev_base, c.channel.get(), EV_READ | EV_PERSIST, channel_cb,
                            reinterpret_cast<void *>(static_cast<intptr_t>(pid))));
    if (!c.watch || event_add(c.watch.get(), nullptr) != 0)
        LOGE("unable to watch client process %li", static_cast<long>(pid));
}

// The process's end: what it left open is cancelled.
void child_ended(pid_t pid)
{
    auto it = children.find(pid);
    if (it == children.end())
        return;
    child_record &c = it->second;
    c.watch.reset();
    c.end_watch.reset();
    c.reattach_timer.reset();
    if (c.channel)
        read_channel(pid, c);
    release_user_jobs(c.of.who.uid, static_cast<unsigned>(c.open_jobs.size()) + c.grants);
    release_memory(c, c.memory);
    client_record left = record_of(pid, c);
    left.left = time(nullptr);
    children.erase(it);
    cancel_left_jobs(std::move(left));
}

// A pidfd becomes readable when its process exits; this daemon is not the parent, so it gets no
// SIGCHLD for it.
void pidfd_cb(evutil_socket_t, short, void *arg)
{
    child_ended(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)));
}

// A process taken over that has not reattached is still watched: its jobs
// are cancelled once it ends, and its user's bounds keep counting it.
void reattach_timeout_cb(evutil_socket_t, short, void *arg)
{
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    auto it = children.find(pid);
    if (it == children.end() || bool(it->second.channel))
        return;
    LOGW("client process %li has not reattached within %i s: its %zu jobs are cancelled once it ends",
         static_cast<long>(pid), REATTACH_SECONDS, it->second.open_jobs.size());
}

// A process still running (its pidfd not yet readable).
bool still_running(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// A client process of an earlier daemon asks to report to this one: only
// the process the record was made for, as the user it serves.
void channel_accept_cb(evutil_socket_t fd, short, void *)
{
    unique_fd sock(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!sock) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            LOGW("unable to accept a channel: %s", std::strerror(errno));
        return;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return;
    auto it = children.find(peer.pid);
    if (it == children.end() || !it->second.pidfd || bool(it->second.channel) ||
        it->second.of.who.uid != peer.uid) {
        LOGW("a channel from process %li (uid %u) that is no client process taken over: refused",
             static_cast<long>(peer.pid), static_cast<unsigned>(peer.uid));
        return;
    }
    child_record &c = it->second;
    // The pidfd still open on the recorded process pins its pid: while that
    // process runs, the pid is its own, and the start time tells it from
    // any process that had the pid before.
    if (c.start == 0 || !still_running(c.pidfd.get()) || process_start_time(peer.pid) != c.start) {
        LOGW("a channel from process %li (uid %u), not the client process recorded with that pid: refused",
             static_cast<long>(peer.pid), static_cast<unsigned>(peer.uid));
        return;
    }
    c.channel = std::move(sock);
    c.reattach_timer.reset();
    watch_channel(peer.pid, c);
    LOGI("client process %li of uid %u reattached", static_cast<long>(peer.pid),
         static_cast<unsigned>(peer.uid));
    read_channel(peer.pid, c);
}

// Listens for client processes that reattach: on the socket the service
// manager holds, or on one bound here, in the runtime folder that only
// root can write to.
void open_channel_listener(int inherited)
{
    if (inherited >= 0) {
        channel_listener.reset(inherited);
        evutil_make_socket_nonblocking(inherited);
    } else {
        const auto endpoint = channel_address();
        if (state_dir().empty() || !endpoint) {
            LOGW("unable to listen for client processes that reattach: no runtime folder of the service's own");
            return;
        }
        // Whatever is at the path is a socket of an earlier daemon's.
        unlink(endpoint->addr.sun_path);
        channel_listener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!channel_listener ||
            bind(channel_listener.get(), reinterpret_cast<const sockaddr *>(&endpoint->addr), endpoint->length) !=
                0 ||
            chmod(endpoint->addr.sun_path, 0666) != 0 || listen(channel_listener.get(), SOMAXCONN) != 0) {
            LOGW("unable to listen for client processes that reattach on %s: %s", endpoint->addr.sun_path,
                 std::strerror(errno));
            channel_listener.reset();
            return;
        }
    }
    channel_listen_event.reset(
        event_new(ev_base, channel_listener.get(), EV_READ | EV_PERSIST, channel_accept_cb, nullptr));
    if (!channel_listen_event || event_add(channel_listen_event.get(), nullptr) != 0)
        LOGE("unable to watch for client processes that reattach");
}

// Takes over a client process found in the records that still runs: the
// same process, by its start time, not a later one given its pid.
bool take_over(client_record &r)
{
    unique_fd fd(static_cast<int>(syscall(SYS_pidfd_open, r.pid, 0)));
    if (!fd)
        return false;
    fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    const std::optional<uint64_t> start = process_start_time(r.pid);
    if (start && r.start != 0 && *start != r.start) {
        LOGI("pid %li of a client process of uid %u is another process's now",
             static_cast<long>(r.pid), static_cast<unsigned>(r.of.who.uid));
        return false;
    }
    child_record &c = children[r.pid];
    c.of = r.of;
    // A process whose start cannot be read, or whose record has none, is
    // watched until it ends, never let reattach.
    c.start = start ? r.start : 0;
    c.pidfd = std::move(fd);
    c.open_jobs = std::move(r.jobs);
    user_jobs[r.of.who.uid] += static_cast<unsigned>(c.open_jobs.size());
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(r.pid));
    c.end_watch.reset(event_new(ev_base, c.pidfd.get(), EV_READ, pidfd_cb, arg));
    c.reattach_timer.reset(evtimer_new(ev_base, reattach_timeout_cb, arg));
    const timeval wait{REATTACH_SECONDS, 0};
    if (!c.end_watch || event_add(c.end_watch.get(), nullptr) != 0 || !c.reattach_timer ||
        event_add(c.reattach_timer.get(), &wait) != 0)
        LOGE("unable to watch client process %li", static_cast<long>(r.pid));
    LOGI("client process %li of uid %u taken over with %zu jobs open", static_cast<long>(r.pid),
         static_cast<unsigned>(r.of.who.uid), c.open_jobs.size());
    return true;
}

void answer_sync(pid_t pid, uint64_t generation)
{
    auto it = children.find(pid);
    if (it != children.end() && it->second.channel)
        send_chan_record(it->second.channel.get(), CHAN_SYNCED, 0, generation);
}

// A new reading of the printers, told to every client process with a
// channel, its bytes in a sealed memory file made for them (and let go
// here once passed on); one whose channel is full misses it (and gets
// the next).
void tell_reading(const std::string &bytes, uint64_t generation)
{
    if (std::none_of(children.begin(), children.end(), [](const auto &c) { return bool(c.second.channel); }))
        return;
    const unique_fd file = sealed_memory_file(bytes);
    if (!file) {
        LOGE("unable to hand reading %llu to the client processes: %s", static_cast<unsigned long long>(generation),
             std::strerror(errno));
        return;
    }
    for (auto &[pid, c] : children)
        if (c.channel && !send_chan_record_with(c.channel.get(), CHAN_READING, generation, file.get()))
            LOGD("reading %llu not told to client process %li: %s", static_cast<unsigned long long>(generation),
                 static_cast<long>(pid), std::strerror(errno));
}

// Client processes recorded, of one user and in all.
unsigned records_of_user(uid_t uid)
{
    return static_cast<unsigned>(std::count_if(
        children.begin(), children.end(), [uid](const auto &c) { return c.second.of.who.uid == uid; }));
}

} // namespace

std::optional<uint64_t> process_start_time(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[1024];
    const ssize_t n = fd ? read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0)
        return std::nullopt;
    const std::string_view stat(buf, static_cast<size_t>(n));
    // The name in parentheses may hold anything; the fields follow its
    // last ')': the state is the 3rd field, the start time the 22nd.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 2; field < 22; ++field) {
        const size_t from = rest.find_first_not_of(' ');
        if (from == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(from);
        if (field == 21) {
            uint64_t start = 0;
            const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
            if (err != std::errc() || end == rest.data())
                return std::nullopt;
            return start;
        }
        rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
    }
    return std::nullopt;
}

void records_init(int inherited_channel)
{
    readings_set_sync_answer(answer_sync);
    readings_set_news(tell_reading);
    const std::string &dir = state_dir();
    if (!dir.empty()) {
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
        std::vector<std::string> names;
        for (dirent *e = d ? readdir(d.get()) : nullptr; e; e = readdir(d.get()))
            if (std::strncmp(e->d_name, "client-", 7) == 0)
                names.emplace_back(e->d_name);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string path = dir + "/" + name;
            if (name.ends_with(".new")) {
                unlink(path.c_str());
                continue;
            }
            std::string why;
            std::optional<client_record> r = load_record(path, why);
            if (r && path != record_path(r->pid))
                why = "its name is not its pid's", r.reset();
            if (!r) {
                LOGW("damaged record %s: %s: removed", path.c_str(), why.c_str());
                if (unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0)
                    LOGW("unable to remove %s: %s", path.c_str(), std::strerror(errno));
                continue;
            }
            // A record of a process already found ended is a cancel still
            // to make: its pid may be another process's by now.
            if (r->left == 0 && take_over(*r))
                continue;
            if (r->left == 0) {
                LOGI("client process %li of uid %u ended while no daemon ran: %zu jobs to cancel",
                     static_cast<long>(r->pid), static_cast<unsigned>(r->of.who.uid), r->jobs.size());
                r->left = time(nullptr);
            }
            cancel_left_jobs(std::move(*r));
        }
    }
    open_channel_listener(inherited_channel);
}

void records_close()
{
    channel_listen_event.reset();
    channel_listener.reset();
}

bool records_admit(uid_t uid)
{
    const unsigned mine = records_of_user(uid), all = static_cast<unsigned>(children.size());
    if (mine >= limits().clients_per_user) {
        LOGW("uid %u has %u client processes, the bound: connection refused",
             static_cast<unsigned>(uid), mine);
        return false;
    }
    if (all >= limits().clients_total) {
        LOGW("%u client processes, the bound: connection of uid %u refused", all,
             static_cast<unsigned>(uid));
        return false;
    }
    return true;
}

void records_add(pid_t pid, const peer_identity &who, int channel)
{
    child_record &c = children[pid];
    c.of.who = who;
    c.start = process_start_time(pid).value_or(0);
    c.channel.reset(channel);
    save_record(record_of(pid, c));
    if (c.channel)
        watch_channel(pid, c);
}

void records_reaped(pid_t pid)
{
    child_ended(pid);
}

void records_forget()
{
    records_folder_let_go();
    children.clear();
    user_jobs.clear();
    user_memory.clear();
    all_memory = 0;
    records_close();
}
