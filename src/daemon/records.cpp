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
#include "main.h"
#include "readings.h"
#include "record-files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A process found in the records that has not reattached by then is taken
// for one that has ended (or a pid used again by another process).
constexpr int REATTACH_SECONDS = 120;

// One client process, in one of two forms. A child forked by this daemon has no pidfd, and
// children_reaped reports its end; one from take_over has a pidfd, an end_watch, and a timer until
// it reattaches. The channel is empty when it has closed, has not been attached yet or was never
// given. Members are destroyed in reverse order, so each event goes before the descriptor it
// watches: keep events declared after their descriptors.
struct child_record {
    owner of;
    unique_fd channel;
    event_ptr watch;
    // A process taken over from an earlier daemon: not a child of this one,
    // so its end is seen on a pidfd.
    unique_fd pidfd;
    event_ptr end_watch;
    event_ptr reattach_timer;
    // Written to the record file, unlike grants and memory, which a later daemon therefore starts
    // at 0.
    std::set<int> open_jobs;
    unsigned grants = 0; // room granted, no job reported yet
    uint64_t memory = 0;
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

// Grants memory when both the user's budget and the budget of all allow.
bool grant_memory(child_record &c, uint64_t bytes)
{
    const uint64_t mine = user_memory.count(c.of.who.uid) ? user_memory[c.of.who.uid] : 0;
    const service_limits &l = limits();
    // Testing `bytes` alone first keeps the subtraction from wrapping below 0. With a budget of
    // 100 and 70 held, 30 more passes (70 > 70 is false) and 31 does not (70 > 69).
    if (bytes > l.memory_per_user || mine > l.memory_per_user - bytes) {
        LOGW("uid %u holds %llu bytes and asks for %llu more, over the user's %llu: refused",
             static_cast<unsigned>(c.of.who.uid), static_cast<unsigned long long>(mine),
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(l.memory_per_user));
        return false;
    }
    if (bytes > l.memory_total || all_memory > l.memory_total - bytes) {
        LOGW("client processes hold %llu bytes; %llu more for uid %u would pass the %llu of all: refused",
             static_cast<unsigned long long>(all_memory), static_cast<unsigned long long>(bytes),
             static_cast<unsigned>(c.of.who.uid), static_cast<unsigned long long>(l.memory_total));
        return false;
    }
    hold_memory(c, bytes);
    return true;
}

void handle_record(pid_t pid, child_record &c, const uint8_t *rec, size_t length)
{
    const uint8_t kind = rec[chan_at::kind];
    if (kind == CHAN_SERVER) {
        // Stays 0 for a record too short to carry a name, and the range check below then refuses
        // it.
        int32_t port = 0;
        if (length > chan_at::server)
            std::memcpy(&port, rec + chan_at::job, sizeof port);
        const std::string name(reinterpret_cast<const char *>(rec) + chan_at::server,
                               length > chan_at::server ? length - chan_at::server : 0);
        if (!server_name_ok(name) || port <= 0 || port > 65535) {
            LOGW("client process %li reported a scheduler that cannot be: ignored", static_cast<long>(pid));
            return;
        }
        c.of.server = name;
        c.of.port = port;
        save_record(pid, c.of, c.open_jobs);
        return;
    }
    if (length != chan_at::size) {
        LOGW("a record of %zu bytes from client process %li: ignored", length, static_cast<long>(pid));
        return;
    }
    int32_t job = 0;
    uint64_t amount = 0;
    std::memcpy(&job, rec + chan_at::job, sizeof job);
    std::memcpy(&amount, rec + chan_at::amount, sizeof amount);
    switch (kind) {
    case CHAN_ASK: {
        // Room is taken when it is asked for, before the job exists, so two processes of one user
        // cannot both get the last place: with a bound of 10 and 9 counted, the first ask makes it
        // 10 and the second is refused.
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
        // A job reported twice stops here, before it can use up a grant or be counted again.
        if (job <= 0 || c.open_jobs.size() >= 65536 || !c.open_jobs.insert(job).second)
            break;
        // A grant was counted when it was given, so turning it into a job leaves the user's count
        // alone: grants 1 and count 3 become 0 and 3. Without a grant the job is counted now, 3
        // becoming 4, as for a job granted by an earlier daemon, whose grants are not in the
        // record file.
        if (c.grants > 0)
            --c.grants;
        else
            ++user_jobs[c.of.who.uid];
        save_record(pid, c.of, c.open_jobs);
        break;
    case CHAN_UNUSED:
        // Only a grant still outstanding gives room back; otherwise a stray report would lower the
        // count for jobs that are open.
        if (c.grants > 0) {
            --c.grants;
            release_user_jobs(c.of.who.uid, 1);
        }
        break;
    case CHAN_CLOSED:
        if (c.open_jobs.erase(job) != 0) {
            release_user_jobs(c.of.who.uid, 1);
            save_record(pid, c.of, c.open_jobs);
        }
        break;
    case CHAN_MEM_ASK:
        send_chan_record(c.channel.get(), grant_memory(c, amount) ? CHAN_YES : CHAN_NO, 0);
        break;
    case CHAN_MEM_FREE:
        release_memory(c, amount);
        break;
    case CHAN_MEM_HELD:
        // Counted without a check against the budgets and without an answer; one such record adds
        // at most a single user's budget.
        hold_memory(c, std::min<uint64_t>(amount, limits().memory_per_user));
        break;
    case CHAN_SYNC:
        readings_sync(pid);
        break;
    case CHAN_RESET:
        release_user_jobs(c.of.who.uid, static_cast<unsigned>(c.open_jobs.size()) + c.grants);
        c.open_jobs.clear();
        c.grants = 0;
        release_memory(c, c.memory);
        break;
    default:
        LOGW("unknown record %u from client process %li", kind, static_cast<long>(pid));
        break;
    }
}

// Reads what has come on a channel; false once it has ended.
bool read_channel(pid_t pid, child_record &c)
{
    for (;;) {
        uint8_t rec[chan_at::server + chan_at::server_max + 1];
        // MSG_TRUNC returns a record's full length even when the buffer is too small, which is how
        // an oversized one is noticed; the rest of it is discarded. MSG_DONTWAIT ends the loop
        // with EAGAIN instead of blocking the daemon.
        const ssize_t n = recv(c.channel.get(), rec, sizeof rec, MSG_DONTWAIT | MSG_TRUNC);
        if (n > static_cast<ssize_t>(sizeof rec)) {
            LOGW("a record of %zd bytes from client process %li: ignored", n, static_cast<long>(pid));
            continue;
        }
        if (n > 0) {
            handle_record(pid, c, rec, static_cast<size_t>(n));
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
    // Records sent just before the exit may still be unread; a job opened in one of them would
    // otherwise not be cancelled.
    if (c.channel)
        read_channel(pid, c);
    release_user_jobs(c.of.who.uid, static_cast<unsigned>(c.open_jobs.size()) + c.grants);
    release_memory(c, c.memory);
    const owner of = c.of;
    std::set<int> jobs = std::move(c.open_jobs);
    children.erase(it);
    cancel_left_jobs(pid, of, std::move(jobs));
}

// A pidfd becomes readable when its process exits; this daemon is not the parent, so it gets no
// SIGCHLD for it.
void pidfd_cb(evutil_socket_t, short, void *arg)
{
    child_ended(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)));
}

void reattach_timeout_cb(evutil_socket_t, short, void *arg)
{
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    auto it = children.find(pid);
    if (it == children.end() || bool(it->second.channel))
        return;
    LOGW("client process %li did not reattach within %i s: its jobs are cancelled", static_cast<long>(pid),
         REATTACH_SECONDS);
    // The process may still be running; with its record gone, a later attempt to attach is
    // refused.
    child_ended(pid);
}

// A client process of an earlier daemon asks to report to this one.
void channel_accept_cb(evutil_socket_t fd, short, void *)
{
    const int sock = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            LOGW("unable to accept a channel: %s", std::strerror(errno));
        return;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies the peer's pid and uid, so they do not depend on what the process says.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        close(sock);
        return;
    }
    auto it = children.find(peer.pid);
    // Only a process taken over, without a channel yet and of the recorded user, is let in. A
    // child forked by this daemon has no pidfd and so fails here.
    if (it == children.end() || !it->second.pidfd || bool(it->second.channel) ||
        it->second.of.who.uid != peer.uid) {
        LOGW("a channel from process %li (uid %u) that is no client process taken over: refused",
             static_cast<long>(peer.pid), static_cast<unsigned>(peer.uid));
        close(sock);
        return;
    }
    child_record &c = it->second;
    c.channel.reset(sock);
    c.reattach_timer.reset();
    watch_channel(peer.pid, c);
    LOGI("client process %li of uid %u reattached", static_cast<long>(peer.pid),
         static_cast<unsigned>(peer.uid));
    read_channel(peer.pid, c);
}

void open_channel_listener()
{
    channel_listener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un addr = channel_address();
    if (!channel_listener ||
        bind(channel_listener.get(), reinterpret_cast<const sockaddr *>(&addr), CHANNEL_ADDR_LEN) != 0 ||
        listen(channel_listener.get(), SOMAXCONN) != 0) {
        LOGW("unable to listen for client processes that reattach: %s", std::strerror(errno));
        // The daemon goes on without the listener; processes taken over then cannot reattach, and
        // reattach_timeout_cb drops those that are still running.
        channel_listener.reset();
        return;
    }
    channel_listen_event.reset(
        event_new(ev_base, channel_listener.get(), EV_READ | EV_PERSIST, channel_accept_cb, nullptr));
    if (!channel_listen_event || event_add(channel_listen_event.get(), nullptr) != 0)
        LOGE("unable to watch for client processes that reattach");
}

// Takes over a client process found in the records that still runs.
bool take_over(pid_t pid, const owner &of, std::set<int> jobs)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    child_record &c = children[pid];
    c.of = of;
    c.pidfd.reset(fd);
    c.open_jobs = std::move(jobs);
    user_jobs[of.who.uid] += static_cast<unsigned>(c.open_jobs.size());
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(pid));
    c.end_watch.reset(event_new(ev_base, fd, EV_READ, pidfd_cb, arg));
    c.reattach_timer.reset(evtimer_new(ev_base, reattach_timeout_cb, arg));
    const timeval wait{REATTACH_SECONDS, 0};
    if (!c.end_watch || event_add(c.end_watch.get(), nullptr) != 0 || !c.reattach_timer ||
        event_add(c.reattach_timer.get(), &wait) != 0)
        LOGE("unable to watch client process %li", static_cast<long>(pid));
    LOGI("client process %li of uid %u taken over with %zu jobs open", static_cast<long>(pid),
         static_cast<unsigned>(of.who.uid), c.open_jobs.size());
    return true;
}

} // namespace

namespace {

void answer_sync(pid_t pid, uint64_t generation)
{
    auto it = children.find(pid);
    if (it != children.end() && it->second.channel)
        send_chan_record(it->second.channel.get(), CHAN_SYNCED, 0, generation);
}

} // namespace

void children_init()
{
    readings_set_sync_answer(answer_sync);
    const std::string &dir = state_dir();
    if (!dir.empty()) {
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
        std::vector<std::string> names;
        // The names are gathered before anything is removed, since the loop below unlinks files in
        // the folder being listed.
        for (dirent *e = d ? readdir(d.get()) : nullptr; e; e = readdir(d.get()))
            if (std::strncmp(e->d_name, "client-", 7) == 0)
                names.emplace_back(e->d_name);
        for (const std::string &name : names) {
            const std::string path = dir + "/" + name;
            if (name.ends_with(".new")) {
                unlink(path.c_str());
                continue;
            }
            pid_t pid = 0;
            owner of;
            std::set<int> jobs;
            // The name must match the pid inside: client-12 holding pid 34 is removed, so two
            // files cannot claim one process.
            if (!load_record(path, pid, of, jobs) || path != record_path(pid)) {
                LOGW("damaged record %s: removed", path.c_str());
                unlink(path.c_str());
                continue;
            }
            // take_over gets copies, so `jobs` is still whole for the cancelling when it returns
            // false.
            if (take_over(pid, of, jobs))
                continue;
            LOGI("client process %li of uid %u ended while no daemon ran: %zu jobs to cancel",
                 static_cast<long>(pid), static_cast<unsigned>(of.who.uid), jobs.size());
            cancel_left_jobs(pid, of, std::move(jobs));
        }
    }
    open_channel_listener();
}

void children_close()
{
    channel_listen_event.reset();
    channel_listener.reset();
}

namespace {

// Client processes recorded, of one user and in all.
unsigned children_of(uid_t uid)
{
    return static_cast<unsigned>(std::count_if(
        children.begin(), children.end(), [uid](const auto &c) { return c.second.of.who.uid == uid; }));
}

unsigned children_total()
{
    return static_cast<unsigned>(children.size());
}


} // namespace

bool children_admit(uid_t uid)
{
    const unsigned mine = children_of(uid), all = children_total();
    // Counted without the newcomer: with a bound of 8, 7 recorded processes admit it and 8 refuse
    // it. A child that has exited still counts until it is reaped.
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

void children_add(pid_t pid, const peer_identity &who, int channel)
{
    child_record &c = children[pid];
    c.of.who = who;
    c.channel.reset(channel);
    // Saved at once, so a daemon started later finds the process even if it reports nothing; until
    // a CHAN_SERVER record comes, the server is empty and the port 0.
    save_record(pid, c.of, c.open_jobs);
    if (c.channel)
        watch_channel(pid, c);
}

void children_reaped(pid_t pid)
{
    child_ended(pid);
}

void records_forget()
{
    // Bypasses child_ended, so no job is cancelled, and the record files stay for the daemon.
    // Closing here touches only this process's copies of the descriptors.
    children.clear();
    user_jobs.clear();
    user_memory.clear();
    all_memory = 0;
    children_close();
}
