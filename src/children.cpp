// Client processes as the daemon knows them, and the jobs they leave behind.
#include "children.h"

#include "bounds.h"
#include "log.h"
#include "main.h"
#include "scheduler.h"

#include <cups/cups.h>
#include <dirent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Client processes that outlive the daemon reattach their channels here.
constexpr char CHANNEL_SOCKET_NAME[] = "zozerode-children";
// On Linux this is 2 bytes of family, 1 leading NUL and 17 characters of name, 20 in all. The
// daemon's bind and the client's connect must pass the same length, or they mean different
// sockets.
constexpr socklen_t CHANNEL_ADDR_LEN =
    offsetof(sockaddr_un, sun_path) + 1 + sizeof CHANNEL_SOCKET_NAME - 1;
// A process found in the records that has not reattached by then is taken
// for one that has ended (or a pid used again by another process).
constexpr int REATTACH_SECONDS = 120;
constexpr int RETRY_MIN_SECONDS = 2, RETRY_MAX_SECONDS = 60;

// event_free takes a pending event out of its loop first, so resetting an event_ptr is enough to
// stop its callback from being called later.
struct event_deleter {
    void operator()(event *ev) const { event_free(ev); }
};
using event_ptr = std::unique_ptr<event, event_deleter>;

sockaddr_un channel_address()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, CHANNEL_SOCKET_NAME, sizeof CHANNEL_SOCKET_NAME - 1);
    return addr;
}

// Leaves the errno of send in place for the caller: child_send reads it to tell a daemon that has
// gone from a socket buffer that is full.
bool send_record(int fd, uint8_t kind, int32_t job, uint64_t amount = 0)
{
    uint8_t rec[chan_at::size] = {};
    rec[chan_at::kind] = kind;
    std::memcpy(rec + chan_at::job, &job, sizeof job);
    std::memcpy(rec + chan_at::amount, &amount, sizeof amount);
    return send(fd, rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec);
}

// A scheduler name as a client process may report it: printable, no
// blanks, so that it is kept in a record line as it is.
bool server_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > chan_at::server_max)
        return false;
    // A byte above 0x7f fails either way: where char is signed it is negative and below the blank,
    // where it is unsigned it is above the upper bound. A blank has to fail because load_record
    // reads the name back as one word.
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// ---------------------------------------------------------------------
// Daemon side.

// Where and as whom a client process printed: what a cancel after it
// needs.
struct owner {
    peer_identity who;
    std::string server;
    int port = 0;
};

// The channel is -1 while a process taken over has not reattached, or once its end has been
// closed; pidfd is -1 for a process this daemon forked. The open jobs plus the grants are this
// process's share of user_jobs, and memory is its share of user_memory and all_memory, so each
// change here goes with one there.
struct child_record {
    owner of;
    int channel = -1;
    event_ptr watch;
    // A process taken over from an earlier daemon: not a child of this one,
    // so its end is seen on a pidfd.
    int pidfd = -1;
    event_ptr end_watch;
    event_ptr reattach_timer;
    std::set<int> open_jobs;
    unsigned grants = 0; // room granted, no job reported yet
    uint64_t memory = 0;
};

// Callbacks are handed the pid and look it up here instead of holding a pointer to the record, so
// one that comes after the record was erased finds nothing and returns.
std::map<pid_t, child_record> children;
// Open jobs and outstanding grants of each user; memory of each user and
// of all.
std::map<uid_t, unsigned> user_jobs;
std::map<uid_t, uint64_t> user_memory;
uint64_t all_memory = 0;

// The jobs one ended client process left open, cancelled by a helper that
// becomes that process's user.
struct leftover_set {
    // The pid is that of the ended process. It still names the record file, which stays on disk
    // until no job of the set is left to try.
    pid_t from = 0;
    owner of;
    std::vector<int> jobs;
    int retry_seconds = RETRY_MIN_SECONDS;
    event_ptr timer;
    pid_t helper = -1;
    int fd = -1;
    event_ptr watch;
    std::vector<int> failed;
};
// A list, because the timer and the pipe event of a set hold its address: elements of a list stay
// where they are when others are added or removed.
std::list<leftover_set> leftovers;

int channel_listener = -1;
event_ptr channel_listen_event;

// The folder of the records: the service manager's runtime folder, or
// /run/zozerode; empty when it cannot be used (logged once).
const std::string &state_dir()
{
    // The lambda runs once, at the first call, and its result is kept. A failure is therefore
    // remembered as an empty path, and the functions that save and remove records then do nothing.
    static std::string dir = [] {
        std::string d = "/run/zozerode";
        // The variable can name several folders with colons between them, and the first is taken:
        // "/run/a:/run/b" gives "/run/a". Without a colon, find returns npos and the whole value
        // is used.
        if (const char *runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime == '/')
            d = std::string(runtime).substr(0, std::string(runtime).find(':'));
        if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
            LOGW("unable to keep records of client processes in %s: %s", d.c_str(), std::strerror(errno));
            return std::string();
        }
        // mkdir accepts whatever already exists under the name, so its kind, owner and mode are
        // looked at here. lstat does not follow a symbolic link, which then fails as no folder,
        // and any right for group or others is refused: 0755 & 077 leaves 055.
        struct stat st {};
        if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077) != 0) {
            LOGW("unable to keep records of client processes in %s: not a folder of the service's own",
                 d.c_str());
            return std::string();
        }
        return d;
    }();
    return dir;
}

std::string record_path(pid_t pid)
{
    return state_dir() + "/client-" + std::to_string(pid);
}

// Writes a client process's record anew: its owner and its open jobs.
void save_record(pid_t pid, const owner &of, const std::set<int> &jobs)
{
    if (state_dir().empty())
        return;
    std::ostringstream text;
    text << "pid " << pid << "\nuid " << of.who.uid << "\ngid " << of.who.gid << "\nuser "
         << of.who.name << "\nhome " << of.who.home << "\ngroups";
    for (gid_t g : of.who.groups)
        text << ' ' << g;
    text << "\nserver " << of.server << "\nport " << of.port << '\n';
    for (int job : jobs)
        text << "job " << job << '\n';
    const std::string body = text.str();
    // The text goes to a temporary file that is then renamed over the record, so a reader finds
    // the old record or the new one, not half of one. A temporary file left by a daemon that ended
    // in between is deleted by children_init.
    const std::string path = record_path(pid), temp = path + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGW("unable to write %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        LOGW("unable to write %s: %s", path.c_str(), std::strerror(errno));
        unlink(temp.c_str());
    }
}

void remove_record(pid_t pid)
{
    if (!state_dir().empty())
        unlink(record_path(pid).c_str());
}

// Reads a record written by save_record; false for one that is damaged.
bool load_record(const std::string &path, pid_t &pid, owner &of, std::set<int> &jobs)
{
    // Values are added to what the caller passes in, so the owner and the job set must come in
    // empty. Lines may stand in any order, and a line with an unknown key is skipped.
    std::ifstream in(path);
    std::string line;
    bool have_pid = false, have_uid = false, have_gid = false;
    for (int lines = 0; std::getline(in, line); ++lines) {
        // Far above what a full record needs: 8 lines for the owner and at most 65536 for jobs,
        // the number at which handle_record stops adding them.
        if (lines > 70000 || line.size() > 8192)
            return false;
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "pid") {
            long v = 0;
            // The range is checked on the wider type, since a value past INT32_MAX would turn into
            // another pid in the cast.
            have_pid = static_cast<bool>(fields >> v) && v > 0 && v <= INT32_MAX;
            pid = static_cast<pid_t>(v);
        } else if (key == "uid") {
            unsigned long v = 0;
            have_uid = static_cast<bool>(fields >> v) && v <= UINT32_MAX;
            of.who.uid = static_cast<uid_t>(v);
        } else if (key == "gid") {
            unsigned long v = 0;
            have_gid = static_cast<bool>(fields >> v) && v <= UINT32_MAX;
            of.who.gid = static_cast<gid_t>(v);
        } else if (key == "user") {
            fields >> of.who.name;
        } else if (key == "home") {
            fields >> of.who.home;
        } else if (key == "groups") {
            unsigned long g = 0;
            while (fields >> g && of.who.groups.size() < 65536)
                of.who.groups.push_back(static_cast<gid_t>(g));
        } else if (key == "server") {
            std::string s;
            fields >> s;
            // A name that fails the check is dropped without giving up the record. cancel_as_user
            // then leaves the CUPS library's own default scheduler in force.
            of.server = server_name_ok(s) ? s : "";
        } else if (key == "port") {
            fields >> of.port;
        } else if (key == "job") {
            int job = 0;
            if (fields >> job && job > 0 && jobs.size() < 65536)
                jobs.insert(job);
        }
    }
    // The ids are required because their fields start at 0: a record without a uid line would
    // otherwise have its jobs cancelled as the superuser.
    return have_pid && have_uid && have_gid;
}

void start_cancels(leftover_set &set);

// Stops at 0 instead of wrapping: releasing 5 of 3 leaves 0. A user whose count reaches 0 is taken
// out, so the map does not grow with users who have come and gone.
void release_user_jobs(uid_t uid, unsigned n)
{
    unsigned &count = user_jobs[uid];
    count = n > count ? 0 : count - n;
    if (count == 0)
        user_jobs.erase(uid);
}

void release_memory(child_record &c, uint64_t bytes)
{
    // Capped at what this process holds, so one that frees too much cannot lower the share of the
    // same user's other processes. With 10 MiB held, a release of 50 MiB takes 10 off all three
    // counts.
    bytes = std::min(bytes, c.memory);
    c.memory -= bytes;
    all_memory -= std::min(all_memory, bytes);
    uint64_t &mine = user_memory[c.of.who.uid];
    mine -= std::min(mine, bytes);
    if (mine == 0)
        user_memory.erase(c.of.who.uid);
}

void hold_memory(child_record &c, uint64_t bytes)
{
    c.memory += bytes;
    user_memory[c.of.who.uid] += bytes;
    all_memory += bytes;
}

// Grants memory when both the user's budget and the budget of all allow.
bool grant_memory(child_record &c, uint64_t bytes)
{
    // Looked up with count first, because operator[] alone would leave an entry of 0 for a user
    // whose request is then refused.
    const uint64_t mine = user_memory.count(c.of.who.uid) ? user_memory[c.of.who.uid] : 0;
    const service_limits &l = limits();
    // Compared by subtraction, since mine + bytes could overflow; the first test keeps the
    // subtraction from wrapping. With a bound of 1024 MiB, 900 held and 200 asked for, 900 > 824
    // and the request is refused.
    if (bytes > l.memory_per_user || mine > l.memory_per_user - bytes) {
        LOGW("uid %u holds %llu bytes and asks for %llu more, over the user's %llu: refused",
             static_cast<unsigned>(c.of.who.uid), static_cast<unsigned long long>(mine),
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(l.memory_per_user));
        return false;
    }
    // The same test against the total. A total still at 0 would refuse a request of even one byte,
    // so it has to be set before the first client process asks.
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
        int32_t port = 0;
        // A SERVER record too short to carry a name leaves the port at 0 and the name empty, and
        // the check below then turns it down.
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
        // Saved at once, so that a later daemon knows on which scheduler to cancel should this one
        // end before the next job is reported.
        save_record(pid, c.of, c.open_jobs);
        return;
    }
    // The fields behind the kind are read at fixed offsets, so a shorter record would yield bytes
    // that were not sent.
    if (length != chan_at::size) {
        LOGW("a record of %zu bytes from client process %li: ignored", length, static_cast<long>(pid));
        return;
    }
    int32_t job = 0;
    uint64_t amount = 0;
    std::memcpy(&job, rec + chan_at::job, sizeof job);
    std::memcpy(&amount, rec + chan_at::amount, sizeof amount);
    switch (kind) {
    // The place is counted when it is granted, not when the job is opened, so two processes of one
    // user cannot both get the last one. With a bound of 16 and a count of 15, the first ASK makes
    // it 16 and the second is answered NO.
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
        send_record(c.channel, room ? CHAN_YES : CHAN_NO, 0);
        break;
    }
    case CHAN_OPENED:
        // A job reported twice fails the insert and changes no count.
        if (job <= 0 || c.open_jobs.size() >= 65536 || !c.open_jobs.insert(job).second)
            break;
        // A place granted earlier turns into the job and the user's count stays as it is. Without
        // a grant, as when a reattached process reports its jobs again, the job is counted now.
        if (c.grants > 0)
            --c.grants;
        else
            ++user_jobs[c.of.who.uid];
        save_record(pid, c.of, c.open_jobs);
        break;
    case CHAN_UNUSED:
        // Ignored when no grant is outstanding, so a stray record cannot free a place that a job
        // holds.
        if (c.grants > 0) {
            --c.grants;
            release_user_jobs(c.of.who.uid, 1);
        }
        break;
    case CHAN_CLOSED:
        // Only a job that was in the set gives its place back, so a second CLOSED for the same id
        // has no effect.
        if (c.open_jobs.erase(job) != 0) {
            release_user_jobs(c.of.who.uid, 1);
            save_record(pid, c.of, c.open_jobs);
        }
        break;
    case CHAN_MEM_ASK:
        send_record(c.channel, grant_memory(c, amount) ? CHAN_YES : CHAN_NO, 0);
        break;
    case CHAN_MEM_FREE:
        release_memory(c, amount);
        break;
    case CHAN_MEM_HELD:
        // This memory is already in use, so it is counted without asking the budgets, even if that
        // takes a total past its bound; later requests are then refused until enough is freed. One
        // record adds at most the bound of a single user.
        hold_memory(c, std::min<uint64_t>(amount, limits().memory_per_user));
        break;
    case CHAN_RESET:
        // take_over has already counted the jobs it found in the record, so they are taken off
        // before the process reports them anew. The count must be given back before the set is
        // cleared, as its size is what is released.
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
        // One byte more than the longest valid record: 5 + 255 + 1 = 261. A name of 256 bytes thus
        // arrives whole and is refused for its length, instead of being cut to one that looks
        // valid. MSG_TRUNC makes recv return the real length of anything longer.
        uint8_t rec[chan_at::server + chan_at::server_max + 1];
        const ssize_t n = recv(c.channel, rec, sizeof rec, MSG_DONTWAIT | MSG_TRUNC);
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
        // EAGAIN means that all waiting records are read and the channel is still open; other
        // errors count as its end, like end of file.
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
    // The event goes before the descriptor is closed: once closed, its number can be given to
    // another file, which the event would then be watching.
    c.watch.reset();
    close(c.channel);
    c.channel = -1;
}

void watch_channel(pid_t pid, child_record &c)
{
    c.watch.reset(event_new(ev_base, c.channel, EV_READ | EV_PERSIST, channel_cb,
                            reinterpret_cast<void *>(static_cast<intptr_t>(pid))));
    if (!c.watch || event_add(c.watch.get(), nullptr) != 0)
        LOGE("unable to watch client process %li", static_cast<long>(pid));
}

// Leaves a set of jobs to cancel; a set without jobs is done at once.
void leave_jobs(pid_t from, const owner &of, std::set<int> jobs)
{
    // With jobs left, the record file stays on disk while they are being cancelled, so a daemon
    // started in the meantime finds them and takes up the work.
    if (jobs.empty()) {
        remove_record(from);
        return;
    }
    leftover_set &set = leftovers.emplace_back();
    set.from = from;
    set.of = of;
    set.jobs.assign(jobs.begin(), jobs.end());
    start_cancels(set);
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
    if (c.channel >= 0) {
        // Reads what the process sent just before it ended. A CLOSED still waiting in the socket
        // would otherwise be missed, and a finished job would be cancelled.
        read_channel(pid, c);
        close(c.channel);
    }
    if (c.pidfd >= 0)
        close(c.pidfd);
    // Must come before the jobs are moved out below, since the size of the set is the number of
    // places given back.
    release_user_jobs(c.of.who.uid, static_cast<unsigned>(c.open_jobs.size()) + c.grants);
    release_memory(c, c.memory);
    // Copied, because the erase destroys the record that c refers to while leave_jobs still needs
    // the owner.
    const owner of = c.of;
    std::set<int> jobs = std::move(c.open_jobs);
    children.erase(it);
    leave_jobs(pid, of, std::move(jobs));
}

void pidfd_cb(evutil_socket_t, short, void *arg)
{
    child_ended(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)));
}

void reattach_timeout_cb(evutil_socket_t, short, void *arg)
{
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    auto it = children.find(pid);
    if (it == children.end() || it->second.channel >= 0)
        return;
    LOGW("client process %li did not reattach within %i s: its jobs are cancelled", static_cast<long>(pid),
         REATTACH_SECONDS);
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
    // The kernel supplies the pid and uid of the process that connected, so they need not be taken
    // from anything it sends.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        close(sock);
        return;
    }
    auto it = children.find(peer.pid);
    // Only a process from take_over has a pidfd, so one that this daemon forked itself cannot
    // attach a second channel here. The pid must also have no channel yet and belong to the
    // recorded user.
    if (it == children.end() || it->second.pidfd < 0 || it->second.channel >= 0 ||
        it->second.of.who.uid != peer.uid) {
        LOGW("a channel from process %li (uid %u) that is no client process taken over: refused",
             static_cast<long>(peer.pid), static_cast<unsigned>(peer.uid));
        close(sock);
        return;
    }
    child_record &c = it->second;
    c.channel = sock;
    c.reattach_timer.reset();
    watch_channel(peer.pid, c);
    LOGI("client process %li of uid %u reattached", static_cast<long>(peer.pid),
         static_cast<unsigned>(peer.uid));
    // Takes what the process has sent so far without waiting for the next turn of the loop. The
    // result can be ignored: an end of file stays readable, and channel_cb then closes the
    // channel.
    read_channel(peer.pid, c);
}

void open_channel_listener()
{
    // A failure here is not fatal: the daemon goes on serving, but processes of an earlier one
    // cannot reattach, and those still running when their time is up have their jobs cancelled.
    channel_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un addr = channel_address();
    if (channel_listener < 0 ||
        bind(channel_listener, reinterpret_cast<const sockaddr *>(&addr), CHANNEL_ADDR_LEN) != 0 ||
        listen(channel_listener, SOMAXCONN) != 0) {
        LOGW("unable to listen for client processes that reattach: %s", std::strerror(errno));
        if (channel_listener >= 0)
            close(channel_listener);
        channel_listener = -1;
        return;
    }
    channel_listen_event.reset(
        event_new(ev_base, channel_listener, EV_READ | EV_PERSIST, channel_accept_cb, nullptr));
    if (!channel_listen_event || event_add(channel_listen_event.get(), nullptr) != 0)
        LOGE("unable to watch for client processes that reattach");
}

// Takes over a client process found in the records that still runs.
bool take_over(pid_t pid, const owner &of, std::set<int> jobs)
{
    // Fails when no process has this pid any more. The caller then treats the client process as
    // ended and cancels its jobs.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    child_record &c = children[pid];
    c.of = of;
    c.pidfd = fd;
    c.open_jobs = std::move(jobs);
    // Counted before the process reattaches, so that the user's bound on jobs already takes them
    // in. Its RESET takes them off again.
    user_jobs[of.who.uid] += static_cast<unsigned>(c.open_jobs.size());
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(pid));
    // Not persistent, as a pidfd becomes readable when the process ends and child_ended then drops
    // the record.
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

// Cancels the jobs of one set as its user, on its scheduler, in a process
// that has become that user; ids of those to try again go to `out`.
[[noreturn]] void cancel_as_user(const leftover_set &set, int out)
{
    // Groups and gid are changed before the uid, because a process that has given up root may no
    // longer change them. The ids are read back afterwards, and nothing is cancelled unless they
    // are the ones wanted.
    const peer_identity &who = set.of.who;
    // A daemon that is not root serves its own user alone, and stays it.
    if ((geteuid() == 0 && setgroups(who.groups.size(), who.groups.data()) != 0) ||
        (who.gid != getgid() && setgid(who.gid) != 0) || (who.uid != getuid() && setuid(who.uid) != 0) ||
        getuid() != who.uid || geteuid() != who.uid || getgid() != who.gid) {
        LOGE("unable to take on uid %u to cancel the jobs it left open: %s; later again",
             static_cast<unsigned>(who.uid), std::strerror(errno));
        // Nothing was cancelled: every job is tried again.
        for (int job : set.jobs)
            (void)!write(out, &job, sizeof job);
        // _exit skips the exit handlers and stdio buffers inherited from the daemon, which are the
        // daemon's to run and flush.
        _exit(1);
    }
    // Of the daemon's environment only what the CUPS library reads stays.
    std::vector<std::string> kept;
    // The entries are copied before clearenv, which drops the environment they are read from.
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "CUPS_", 5) == 0 || std::strncmp(*e, "IPP_PORT=", 9) == 0)
            kept.emplace_back(*e);
    clearenv();
    for (const std::string &entry : kept) {
        const size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
    if (!who.home.empty())
        setenv("HOME", who.home.c_str(), 1);
    setenv("USER", who.name.c_str(), 1);
    setenv("LOGNAME", who.name.c_str(), 1);
    // An empty name means that the process had not reported a valid scheduler, and the library's
    // default is used.
    if (!set.of.server.empty()) {
        cupsSetServer(set.of.server.c_str());
        ippSetPort(set.of.port);
    }
    cupsSetUser(who.name.c_str());
    // Only a job whose scheduler could not be reached is written back for another try. One that is
    // refused or belongs to someone else is logged and given up, since asking again would bring
    // the same answer.
    for (int job : set.jobs) {
        std::string owner, error;
        switch (scheduler_cancel_job_of(job, who.name, owner, error)) {
        case cancel_outcome::cancelled:
            LOGI("job_id %i left open by an ended client process: cancelled", job);
            break;
        case cancel_outcome::not_theirs:
            LOGW("job_id %i left open by a client process of %s is %s's on %s: left alone", job,
                 log_escaped(who.name).c_str(), log_escaped(owner.empty() ? "nobody" : owner).c_str(),
                 log_escaped(cupsServer()).c_str());
            break;
        case cancel_outcome::refused:
            LOGW("unable to cancel job_id %i left open: %s", job, error.c_str());
            break;
        // The id goes back through the pipe, where helper_cb adds it to the jobs to retry.
        case cancel_outcome::unreachable:
            LOGW("unable to cancel job_id %i left open: %s; later again", job, error.c_str());
            (void)!write(out, &job, sizeof job);
            break;
        }
    }
    _exit(0);
}

void retry_cb(evutil_socket_t, short, void *arg)
{
    start_cancels(*static_cast<leftover_set *>(arg));
}

void helper_cb(evutil_socket_t fd, short, void *arg)
{
    auto *set = static_cast<leftover_set *>(arg);
    int32_t job = 0;
    const ssize_t n = read(fd, &job, sizeof job);
    // Each id is written with a single small write, which a pipe delivers whole. One is read per
    // call; the event is persistent and comes again while more are waiting.
    if (n == static_cast<ssize_t>(sizeof job)) {
        set->failed.push_back(job);
        return;
    }
    // What remains is end of file or an error. End of file comes when the helper has exited,
    // because it held the last write end of the pipe.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The helper is done: what failed waits, longer each time.
    set->watch.reset();
    close(set->fd);
    set->fd = -1;
    set->helper = -1;
    if (set->failed.empty()) {
        remove_record(set->from);
        // Found by address, since the callback has no iterator. The set is destroyed here and must
        // not be touched afterwards.
        leftovers.remove_if([set](const leftover_set &s) { return &s == set; });
        return;
    }
    set->jobs = std::move(set->failed);
    // A vector that has been moved from has no promised content, so it is emptied explicitly
    // before the next round adds to it.
    set->failed.clear();
    std::set<int> left(set->jobs.begin(), set->jobs.end());
    // The record is cut down to the jobs still to do, so a daemon started later does not try again
    // those already settled.
    save_record(set->from, set->of, left);
    if (!set->timer)
        set->timer.reset(evtimer_new(ev_base, retry_cb, set));
    const timeval delay{set->retry_seconds, 0};
    // The delay just set used the old value, so the waits run 2, 4, 8, 16, 32 and then 60 seconds
    // each time.
    set->retry_seconds = std::min(set->retry_seconds * 2, RETRY_MAX_SECONDS);
    if (!set->timer || event_add(set->timer.get(), &delay) != 0)
        LOGE("unable to schedule the cancel of %zu jobs", set->jobs.size());
}

void start_cancels(leftover_set &set)
{
    // At most one helper works on a set at a time; helper_cb puts the field back to -1 when it is
    // done.
    if (set.helper > 0 || set.jobs.empty())
        return;
    int p[2];
    // Non-blocking, so that reading the pipe cannot hold up the daemon's event loop.
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOGE("unable to cancel jobs left open: %s", std::strerror(errno));
        return;
    }
    // Text still in the stdio buffers would be copied by the fork and could be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        LOGE("unable to cancel jobs left open: %s", std::strerror(errno));
        close(p[0]);
        close(p[1]);
        return;
    }
    if (pid == 0) {
        // Nothing of the daemon's stays open here: neither its sockets, which
        // a new daemon must be able to take, nor other processes' channels.
        closelog();
        // Moves the write end to descriptor 3, so that everything from 4 up can be closed in one
        // call. Duplicating it first keeps it clear of 0 to 2. With a pipe on 9 and 10, the copy
        // may be 11, dup2 puts it on 3, and 9 to 11 are closed.
        const int out = fcntl(p[1], F_DUPFD, STDERR_FILENO + 1);
        if (out < 0 || dup2(out, STDERR_FILENO + 1) < 0)
            _exit(1);
        close_range(STDERR_FILENO + 2, ~0U, 0);
        // The fork inherits the daemon's handlers; with the default ones back, SIGTERM or SIGINT
        // simply ends the helper.
        std::signal(SIGCHLD, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        // Does not return, so the child never runs on into the daemon's code below.
        cancel_as_user(set, STDERR_FILENO + 1);
    }
    // The parent must give up its own write end, or the read end would never report end of file
    // and the set would never be finished.
    close(p[1]);
    set.helper = pid;
    set.fd = p[0];
    set.watch.reset(event_new(ev_base, set.fd, EV_READ | EV_PERSIST, helper_cb, &set));
    if (!set.watch || event_add(set.watch.get(), nullptr) != 0)
        LOGE("unable to watch the cancel of jobs left open");
}

// ---------------------------------------------------------------------
// Client-process side.

int client_channel = -1;
// Stays true when the channel is lost. It tells a process whose daemon has gone, which must
// reattach before it is granted anything, from one that never had a daemon and is granted
// everything.
bool had_channel = false;
event_ptr client_watch;
event_ptr reattach_timer;
int reattach_seconds = 1;
constexpr int REATTACH_MAX_SECONDS = 30;
// What this process reported, to report again to a daemon started anew.
std::set<int> reported_jobs;
// The sum of what was granted and not yet given back; reattach reports it in one MEM_HELD record.
uint64_t reserved_memory = 0;

void schedule_reattach();

void lose_channel()
{
    client_watch.reset();
    if (client_channel >= 0)
        close(client_channel);
    client_channel = -1;
}

// Sends one record to the daemon; a channel found gone is dropped.
bool child_send(uint8_t kind, int32_t job, uint64_t amount = 0)
{
    if (client_channel < 0)
        return false;
    if (send_record(client_channel, kind, job, amount))
        return true;
    // Other errors, such as EAGAIN for a full socket buffer, leave the channel open and are only
    // reported to the caller.
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        LOGW("the daemon has gone: its channel is closed");
        lose_channel();
        schedule_reattach();
    }
    return false;
}

void report_server()
{
    const char *server = cupsServer();
    // The check also bounds the length to 255 bytes, so the name fits the record built below.
    if (client_channel < 0 || !server || !server_name_ok(server))
        return;
    uint8_t rec[chan_at::server + chan_at::server_max] = {};
    const size_t n = std::strlen(server);
    rec[chan_at::kind] = CHAN_SERVER;
    const int32_t port = ippPort();
    std::memcpy(rec + chan_at::job, &port, sizeof port);
    std::memcpy(rec + chan_at::server, server, n);
    (void)!send(client_channel, rec, chan_at::server + n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void client_channel_cb(evutil_socket_t fd, short, void *)
{
    // The daemon says nothing unasked: a record here is an answer that came
    // too late, end of file a daemon that has gone.
    uint8_t rec[chan_at::size];
    const ssize_t n = recv(fd, rec, sizeof rec, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
        return;
    LOGW("the daemon has gone: its channel is closed");
    lose_channel();
    schedule_reattach();
}

void watch_client_channel()
{
    client_watch.reset(event_new(ev_base, client_channel, EV_READ | EV_PERSIST, client_channel_cb, nullptr));
    if (!client_watch || event_add(client_watch.get(), nullptr) != 0)
        LOGW("unable to watch the channel to the daemon");
}

// Connects to a daemon started after this process's own, which must be
// the superuser's, and reports to it again what it reported before.
bool reattach()
{
    // Abstract names have no file permissions, so who is listening is learned from the peer's
    // credentials once connected.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_un addr = channel_address();
    ucred peer{};
    socklen_t len = sizeof peer;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), CHANNEL_ADDR_LEN) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
        close(fd);
        return false;
    }
    // Set before the reports, because report_server sends on this variable and does nothing while
    // it is negative.
    client_channel = fd;
    // RESET has to go first: it wipes what the daemon knows of this process, so jobs or memory
    // reported before it would be forgotten. After a failed send, the jobs and memory that follow
    // are not sent, and the attempt is dropped as a whole.
    bool sent = send_record(fd, CHAN_RESET, 0);
    report_server();
    for (int job : reported_jobs)
        sent = sent && send_record(fd, CHAN_OPENED, job);
    if (reserved_memory != 0)
        sent = sent && send_record(fd, CHAN_MEM_HELD, 0, reserved_memory);
    if (!sent) {
        lose_channel();
        return false;
    }
    watch_client_channel();
    reattach_seconds = 1;
    LOGI("reattached to the daemon");
    return true;
}

void reattach_cb(evutil_socket_t, short, void *)
{
    // A request may have reattached the channel since the timer was set, and then nothing is left
    // to do.
    if (client_channel >= 0 || reattach())
        return;
    // The first try comes after 1 second, the next after 2, 4, 8, 16 and then 30 each time;
    // success puts the wait back to 1.
    reattach_seconds = std::min(reattach_seconds * 2, REATTACH_MAX_SECONDS);
    schedule_reattach();
}

void schedule_reattach()
{
    if (!reattach_timer)
        reattach_timer.reset(evtimer_new(ev_base, reattach_cb, nullptr));
    const timeval delay{reattach_seconds, 0};
    // A timer already running is left alone, so repeated losses do not keep pushing the next try
    // back.
    if (reattach_timer && !evtimer_pending(reattach_timer.get(), nullptr))
        event_add(reattach_timer.get(), &delay);
}

// A channel to ask on: the one there is, or one reattached now.
bool channel_ready()
{
    if (client_channel >= 0)
        return true;
    // Tries at once instead of waiting for the timer, as the caller needs an answer now.
    return had_channel && reattach();
}

// Asks a question of the daemon and waits for its answer.
bool ask(uint8_t kind, uint64_t amount, const char *what)
{
    if (!channel_ready()) {
        LOGE("no daemon to ask for %s", what);
        return false;
    }
    // When the first send finds the daemon gone, child_send drops the channel; channel_ready then
    // connects to a new daemon, if there is one, and the question is sent once more.
    if (!child_send(kind, 0, amount) && !(channel_ready() && child_send(kind, 0, amount))) {
        LOGE("unable to ask for %s: %s", what, std::strerror(errno));
        return false;
    }
    // Filled in after the question has gone out, since a reattach on the way may have changed the
    // descriptor. The answer is read here without going back to the event loop, so
    // client_channel_cb does not take it first.
    pollfd p{client_channel, POLLIN, 0};
    uint8_t rec[chan_at::size] = {};
    // The daemon answers at once; only a machine under heavy load makes it
    // wait, and then a request that waits is better than one refused.
    if (poll(&p, 1, 30000) != 1 || recv(client_channel, rec, sizeof rec, 0) != sizeof rec) {
        LOGE("no answer on %s", what);
        return false;
    }
    return rec[chan_at::kind] == CHAN_YES;
}

} // namespace

void children_init()
{
    const std::string &dir = state_dir();
    if (!dir.empty()) {
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
        // The names are collected before anything is done with them, because the loop below
        // deletes and rewrites files in the folder being listed.
        std::vector<std::string> names;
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
            // The file name must match the pid inside: a file client-12 that says pid 34 is
            // removed, as later saves and removals would go to client-34.
            if (!load_record(path, pid, of, jobs) || path != record_path(pid)) {
                LOGW("damaged record %s: removed", path.c_str());
                unlink(path.c_str());
                continue;
            }
            // take_over gets its own copy of the jobs, so they are still here to be cancelled when
            // it fails.
            if (take_over(pid, of, jobs))
                continue;
            LOGI("client process %li of uid %u ended while no daemon ran: %zu jobs to cancel",
                 static_cast<long>(pid), static_cast<unsigned>(of.who.uid), jobs.size());
            leave_jobs(pid, of, std::move(jobs));
        }
    }
    // Opened after the records are read, because a process that connects is accepted only if it is
    // already among the children.
    open_channel_listener();
}

void children_close()
{
    // Also called in a forked client process, where closing the inherited copy does not stop the
    // daemon from listening.
    channel_listen_event.reset();
    if (channel_listener >= 0)
        close(channel_listener);
    channel_listener = -1;
}

bool children_admit(uid_t uid)
{
    // Counts the processes already there, without the new one: with a bound of 32 a user holding
    // 31 gets one more, and one holding 32 is refused. It must therefore be asked before
    // children_add.
    const unsigned mine = children_of(uid), all = children_total();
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
    c.channel = channel;
    // Written before there is any job, so that a daemon started later can take the process over
    // even if it has opened none yet.
    save_record(pid, c.of, c.open_jobs);
    if (channel >= 0)
        watch_channel(pid, c);
}

void children_reaped(pid_t pid)
{
    // A pid that is not among the children, such as that of a cancel helper, is ignored.
    child_ended(pid);
}

unsigned children_of(uid_t uid)
{
    return static_cast<unsigned>(std::count_if(
        children.begin(), children.end(), [uid](const auto &c) { return c.second.of.who.uid == uid; }));
}

unsigned children_total()
{
    return static_cast<unsigned>(children.size());
}

void child_set_channel(int channel)
{
    // The daemon's records of the other client processes are none of this
    // one's business.
    for (auto &[pid, c] : children) {
        // These are copies of the daemon's descriptors. If the other channels stayed open here,
        // their client processes would see no end of file when the daemon ends, and would not know
        // to reattach.
        c.watch.reset();
        c.end_watch.reset();
        c.reattach_timer.reset();
        if (c.channel >= 0)
            close(c.channel);
        if (c.pidfd >= 0)
            close(c.pidfd);
    }
    children.clear();
    user_jobs.clear();
    user_memory.clear();
    all_memory = 0;
    for (leftover_set &set : leftovers) {
        set.watch.reset();
        set.timer.reset();
        if (set.fd >= 0)
            close(set.fd);
    }
    leftovers.clear();
    children_close();
    client_channel = channel;
    // A negative channel means serving without a daemon: requests for jobs and memory are then
    // granted, and nothing is reported.
    had_channel = channel >= 0;
    // From here on the memory_grant objects of this process ask the daemon, through budget_reserve
    // and budget_release.
    if (had_channel)
        set_memory_budget({child_memory_reserve, child_memory_release});
}

void child_watch_channel()
{
    if (client_channel < 0)
        return;
    // Sends the scheduler as the CUPS library names it at this moment, so it has to be chosen
    // before this call.
    report_server();
    watch_client_channel();
}

bool child_may_open_job()
{
    if (!had_channel)
        return true;
    // A yes leaves one place reserved for this process. The caller has to follow it with
    // child_job_opened or with child_grant_unused, or the place stays taken until the process ends
    // or reattaches.
    return ask(CHAN_ASK, 0, "room for a job");
}

void child_job_opened(int cups_job_id)
{
    if (!had_channel)
        return;
    // Noted before it is sent: if the daemon turns out to be gone, the next one still learns of
    // the job when the process reattaches.
    reported_jobs.insert(cups_job_id);
    child_send(CHAN_OPENED, cups_job_id);
}

void child_grant_unused()
{
    // Needs no note for a later daemon, since a RESET drops outstanding grants anyway.
    if (had_channel)
        child_send(CHAN_UNUSED, 0);
}

void child_job_closed(int cups_job_id)
{
    if (!had_channel)
        return;
    // Taken out first, so that a reattach after a failed send does not report the finished job as
    // open.
    reported_jobs.erase(cups_job_id);
    child_send(CHAN_CLOSED, cups_job_id);
}

bool child_memory_reserve(uint64_t bytes)
{
    if (!had_channel)
        return true;
    if (!ask(CHAN_MEM_ASK, bytes, "memory"))
        return false;
    // Added only after the yes. ask may itself reattach and report the memory held, and counting
    // the new bytes beforehand would have the daemon add them twice.
    reserved_memory += bytes;
    return true;
}

void child_memory_release(uint64_t bytes)
{
    if (!had_channel)
        return;
    // Giving back more than is held would wrap the unsigned total. It is lowered before the send,
    // so a reattach after a lost record reports the smaller amount.
    bytes = std::min(bytes, reserved_memory);
    reserved_memory -= bytes;
    child_send(CHAN_MEM_FREE, 0, bytes);
}
