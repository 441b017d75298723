// Client processes as the daemon knows them, and the jobs they leave behind.
#include "children.h"

#include "bounds.h"
#include "log.h"
#include "main.h"
#include "scheduler.h"

#include <cups/cups.h>
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One record on a channel: a kind and a CUPS job id.
enum : uint8_t {
    ASK = 'A',     // room for one more job?
    OPENED = 'O',  // a job made with the room granted
    UNUSED = 'R',  // the room granted was not used
    CLOSED = 'C',  // a job that needs nothing more
    YES = 'Y',
    NO = 'N',
};
namespace record_at {
constexpr size_t kind = 0, job = 1, size = 5;
}
static_assert(record_at::job + sizeof(int32_t) == record_at::size);

bool send_record(int fd, uint8_t kind, int32_t job)
{
    uint8_t rec[record_at::size];
    rec[record_at::kind] = kind;
    std::memcpy(rec + record_at::job, &job, sizeof job);
    return send(fd, rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec);
}

struct event_deleter {
    void operator()(event *ev) const { event_free(ev); }
};
using event_ptr = std::unique_ptr<event, event_deleter>;

struct child_record {
    uid_t uid = 0;
    int channel = -1;
    event_ptr watch;
    std::set<int> open_jobs;
    unsigned grants = 0; // room granted, no job reported yet
};

std::map<pid_t, child_record> children;
// Open jobs and outstanding grants of each user.
std::map<uid_t, unsigned> user_jobs;

// Jobs to cancel, and the process that cancels them (the daemon itself
// never waits for the scheduler).
std::vector<int> leftover;
pid_t canceller = -1;
int canceller_fd = -1;
event_ptr canceller_watch;
std::vector<int> cancel_failed;
event_ptr retry_timer;
int retry_seconds = 2;
constexpr int RETRY_MAX_SECONDS = 60;

void start_cancels();

void release_user_jobs(uid_t uid, unsigned n)
{
    unsigned &count = user_jobs[uid];
    count = n > count ? 0 : count - n;
    if (count == 0)
        user_jobs.erase(uid);
}

void handle_record(child_record &c, const uint8_t *rec)
{
    int32_t job = 0;
    std::memcpy(&job, rec + record_at::job, sizeof job);
    switch (rec[record_at::kind]) {
    case ASK: {
        unsigned &count = user_jobs[c.uid];
        const bool room = count < limits().jobs_per_user;
        if (room) {
            ++count;
            ++c.grants;
        } else {
            LOGW("uid %u has %u jobs open, the bound: job refused", static_cast<unsigned>(c.uid),
                 count);
        }
        send_record(c.channel, room ? YES : NO, 0);
        break;
    }
    case OPENED:
        if (c.grants > 0)
            --c.grants;
        else
            ++user_jobs[c.uid];
        c.open_jobs.insert(job);
        break;
    case UNUSED:
        if (c.grants > 0) {
            --c.grants;
            release_user_jobs(c.uid, 1);
        }
        break;
    case CLOSED:
        if (c.open_jobs.erase(job) != 0)
            release_user_jobs(c.uid, 1);
        break;
    default:
        LOGW("unknown record %u from a client process", rec[record_at::kind]);
        break;
    }
}

// Reads what has come on a channel; false once it has ended.
bool read_channel(child_record &c)
{
    for (;;) {
        uint8_t rec[record_at::size];
        const ssize_t n = recv(c.channel, rec, sizeof rec, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof rec)) {
            handle_record(c, rec);
            continue;
        }
        if (n > 0)
            continue; // a short record is dropped
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN; // 0: the client process has closed it
    }
}

void channel_cb(evutil_socket_t, short, void *arg)
{
    const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    auto it = children.find(pid);
    if (it != children.end() && !read_channel(it->second))
        it->second.watch.reset(); // kept until the process is reaped
}

// Cancels one job as the superuser; false when the scheduler could not be
// reached and the cancel is to be tried again.
bool cancel_leftover(int job)
{
    std::string error;
    switch (scheduler_cancel_job(job, error)) {
    case cancel_outcome::cancelled:
        LOGI("job_id %i left open by an ended client process: cancelled", job);
        return true;
    case cancel_outcome::refused:
        LOGW("unable to cancel job_id %i left open: %s", job, error.c_str());
        return true;
    case cancel_outcome::unreachable:
        break;
    }
    LOGW("unable to cancel job_id %i left open: %s; later again", job, error.c_str());
    return false;
}

void retry_cb(evutil_socket_t, short, void *)
{
    start_cancels();
}

void canceller_cb(evutil_socket_t fd, short, void *)
{
    int32_t job = 0;
    const ssize_t n = read(fd, &job, sizeof job);
    if (n == static_cast<ssize_t>(sizeof job)) {
        cancel_failed.push_back(job);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The canceller is done: what failed waits, longer each time.
    canceller_watch.reset();
    close(canceller_fd);
    canceller_fd = -1;
    canceller = -1;
    leftover.insert(leftover.end(), cancel_failed.begin(), cancel_failed.end());
    const bool failed = !cancel_failed.empty();
    cancel_failed.clear();
    if (!failed)
        retry_seconds = 2;
    if (leftover.empty())
        return;
    if (!retry_timer)
        retry_timer.reset(evtimer_new(ev_base, retry_cb, nullptr));
    const timeval delay{failed ? retry_seconds : 0, 0};
    if (failed)
        retry_seconds = std::min(retry_seconds * 2, RETRY_MAX_SECONDS);
    if (!retry_timer || event_add(retry_timer.get(), &delay) != 0)
        LOGE("unable to schedule the cancel of %zu jobs", leftover.size());
}

void start_cancels()
{
    if (canceller > 0 || leftover.empty())
        return;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOGE("unable to cancel jobs left open: %s", std::strerror(errno));
        return;
    }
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
        close(p[0]);
        for (int job : leftover)
            if (!cancel_leftover(job))
                (void)!write(p[1], &job, sizeof job);
        _exit(0);
    }
    close(p[1]);
    canceller = pid;
    canceller_fd = p[0];
    leftover.clear();
    canceller_watch.reset(event_new(ev_base, canceller_fd, EV_READ | EV_PERSIST, canceller_cb, nullptr));
    if (!canceller_watch || event_add(canceller_watch.get(), nullptr) != 0)
        LOGE("unable to watch the cancel of jobs left open");
}

int client_channel = -1;

} // namespace

bool children_admit(uid_t uid)
{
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

void children_add(pid_t pid, uid_t uid, int channel)
{
    child_record &c = children[pid];
    c.uid = uid;
    c.channel = channel;
    if (channel < 0)
        return;
    c.watch.reset(event_new(ev_base, channel, EV_READ | EV_PERSIST, channel_cb,
                            reinterpret_cast<void *>(static_cast<intptr_t>(pid))));
    if (!c.watch || event_add(c.watch.get(), nullptr) != 0)
        LOGE("unable to watch client process %li", static_cast<long>(pid));
}

void children_reaped(pid_t pid)
{
    auto it = children.find(pid);
    if (it == children.end())
        return;
    child_record &c = it->second;
    if (c.channel >= 0) {
        read_channel(c);
        close(c.channel);
    }
    release_user_jobs(c.uid, static_cast<unsigned>(c.open_jobs.size()) + c.grants);
    leftover.insert(leftover.end(), c.open_jobs.begin(), c.open_jobs.end());
    children.erase(it);
    start_cancels();
}

unsigned children_of(uid_t uid)
{
    return static_cast<unsigned>(std::count_if(children.begin(), children.end(),
                                               [uid](const auto &c) { return c.second.uid == uid; }));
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
        c.watch.reset();
        if (c.channel >= 0)
            close(c.channel);
    }
    children.clear();
    user_jobs.clear();
    leftover.clear();
    canceller_watch.reset();
    if (canceller_fd >= 0)
        close(canceller_fd);
    canceller_fd = -1;
    canceller = -1;
    retry_timer.reset();
    client_channel = channel;
}

bool child_may_open_job()
{
    if (client_channel < 0)
        return true;
    if (!send_record(client_channel, ASK, 0)) {
        LOGE("unable to ask for room for a job: %s", std::strerror(errno));
        return false;
    }
    pollfd p{client_channel, POLLIN, 0};
    uint8_t rec[record_at::size] = {};
    // The daemon answers at once; only a machine under heavy load makes it
    // wait, and then a job that waits is better than one refused.
    if (poll(&p, 1, 30000) != 1 || recv(client_channel, rec, sizeof rec, 0) != sizeof rec) {
        LOGE("no answer on room for a job");
        return false;
    }
    return rec[record_at::kind] == YES;
}

void child_job_opened(int cups_job_id)
{
    if (client_channel >= 0)
        send_record(client_channel, OPENED, cups_job_id);
}

void child_grant_unused()
{
    if (client_channel >= 0)
        send_record(client_channel, UNUSED, 0);
}

void child_job_closed(int cups_job_id)
{
    if (client_channel >= 0)
        send_record(client_channel, CLOSED, cups_job_id);
}
