// Jobs left open by ended client processes, cancelled as their users.
#include "canceller.h"

#include "handles.h"
#include "log.h"
#include "loop.h"
#include "retry.h"
#include "scheduler.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

constexpr int RETRY_MIN_SECONDS = 2, RETRY_MAX_SECONDS = 60;

struct leftover_set;
void want_helper(leftover_set &set);

// The jobs one ended client process left open, cancelled by a helper that
// becomes that process's user. Kept in a list, so never moved.
struct leftover_set {
    // The record of the ended process; its jobs are those still to cancel.
    client_record left;
    retry_timer retry{RETRY_MIN_SECONDS, RETRY_MAX_SECONDS, [this] { want_helper(*this); }};
    pid_t helper = -1;
    unique_fd from_helper;
    event_ptr watch;
    std::set<int> failed; // of this try, to try again
    bool waiting = false; // for a helper
};
std::list<leftover_set> leftovers;
// Sets waiting for a helper, oldest first; helpers running.
std::deque<leftover_set *> waiting_sets;
unsigned helpers_running = 0;

template <typename Jobs>
std::string jobs_text(const Jobs &jobs)
{
    std::string text;
    size_t told = 0;
    for (auto it = jobs.begin(); it != jobs.end() && told < 16; ++it, ++told)
        text += (told ? ", " : "") + std::to_string(*it);
    if (jobs.size() > 16)
        text += " and " + std::to_string(jobs.size() - 16) + " more";
    return text;
}

std::string scheduler_text(const owner &of)
{
    return of.server.empty() ? std::string("the user's default scheduler")
                             : log_escaped(of.server) + (of.port > 0 ? ":" + std::to_string(of.port) : "");
}

// Lets go of a set: its helper stopped, its record removed.
void drop_set(leftover_set &set)
{
    if (set.helper > 0) {
        kill(set.helper, SIGKILL);
        --helpers_running;
    }
    if (set.waiting)
        std::erase(waiting_sets, &set);
    remove_record(set.left.pid);
    leftovers.remove_if([&set](const leftover_set &s) { return &s == &set; });
}

void give_up(leftover_set &set, const char *why)
{
    LOGW("gave up cancelling jobs %s left open by %s (uid %u) on %s: %s", jobs_text(set.left.jobs).c_str(),
         log_escaped(set.left.of.who.name).c_str(), static_cast<unsigned>(set.left.of.who.uid),
         scheduler_text(set.left.of).c_str(), why);
    drop_set(set);
}

// A set older than the bound is given up; true when it was.
bool given_up_for_age(leftover_set &set)
{
    const int64_t age = static_cast<int64_t>(time(nullptr)) - set.left.left;
    if (age <= LEFTOVER_MAX_AGE_SECONDS)
        return false;
    give_up(set, ("left " + std::to_string(age) + " s ago, more than the " +
                  std::to_string(LEFTOVER_MAX_AGE_SECONDS) + " s that cancels are tried for")
                     .c_str());
    return true;
}

// Cancels the jobs of one set as its user, on its scheduler, in a process
// that has become that user; ids of those to try again go to `out`.
[[noreturn]] void cancel_as_user(const leftover_set &set, int out)
{
    const peer_identity &who = set.left.of.who;
    // A daemon that is not root serves its own user alone, and stays it.
    if ((geteuid() == 0 && setgroups(who.groups.size(), who.groups.data()) != 0) ||
        (who.gid != getgid() && setgid(who.gid) != 0) || (who.uid != getuid() && setuid(who.uid) != 0) ||
        getuid() != who.uid || geteuid() != who.uid || getgid() != who.gid) {
        LOGE("unable to take on uid %u to cancel the jobs it left open: %s; later again",
             static_cast<unsigned>(who.uid), std::strerror(errno));
        // Nothing was cancelled: every job is tried again.
        for (int job : set.left.jobs)
            (void)!write(out, &job, sizeof job);
        _exit(1);
    }
    // Of the daemon's environment only what the CUPS library reads stays.
    std::vector<std::string> kept;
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
    if (!set.left.of.server.empty()) {
        // The library reads its defaults (CUPS_SERVER among them) when first
        // asked, and would let them override a server set before that.
        (void)cupsServer();
        cupsSetServer(set.left.of.server.c_str());
        if (set.left.of.port > 0)
            ippSetPort(set.left.of.port);
    }
    cupsSetUser(who.name.c_str());
    std::vector<int> again;
    std::string why_again;
    for (int job : set.left.jobs) {
        std::string owner, error;
        switch (scheduler_cancel_job_of(job, who.name, owner, error)) {
        case cancel_outcome::cancelled:
            LOGI("job_id %i left open by an ended client process: cancelled", job);
            break;
        case cancel_outcome::ended:
            LOGI("job_id %i left open by an ended client process: ended already", job);
            break;
        case cancel_outcome::not_theirs:
            LOGW("job_id %i left open by a client process of %s is %s's on %s: left alone", job,
                 log_escaped(who.name).c_str(), log_escaped(owner.empty() ? "nobody" : owner).c_str(),
                 log_escaped(cupsServer()).c_str());
            break;
        case cancel_outcome::refused:
            LOGW("unable to cancel job_id %i left open: %s", job, error.c_str());
            break;
        case cancel_outcome::unreachable:
            again.push_back(job);
            why_again = error;
            (void)!write(out, &job, sizeof job);
            break;
        }
    }
    // One line for the jobs of this try that wait for the next.
    if (!again.empty())
        LOGW("unable to cancel jobs %s left open by %s on %s: %s; later again", jobs_text(again).c_str(),
             log_escaped(who.name).c_str(), log_escaped(cupsServer()).c_str(), why_again.c_str());
    _exit(0);
}

void start_next_helpers();

void helper_cb(evutil_socket_t fd, short, void *arg)
{
    auto *set = static_cast<leftover_set *>(arg);
    int32_t job = 0;
    const ssize_t n = read(fd, &job, sizeof job);
    if (n == static_cast<ssize_t>(sizeof job)) {
        // Only the set's own jobs, once each.
        if (set->left.jobs.count(job) != 0)
            set->failed.insert(job);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The helper is done: what failed waits, longer each time.
    set->watch.reset();
    set->from_helper.reset();
    set->helper = -1;
    --helpers_running;
    if (set->failed.empty()) {
        remove_record(set->left.pid);
        leftovers.remove_if([set](const leftover_set &s) { return &s == set; });
    } else {
        set->left.jobs = std::move(set->failed);
        set->failed.clear();
        save_record(set->left);
        if (!given_up_for_age(*set) && set->retry.schedule() < 0)
            LOGE("unable to schedule the cancel of %zu jobs", set->left.jobs.size());
    }
    start_next_helpers();
}

void start_cancels(leftover_set &set)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOGE("unable to cancel jobs left open: %s", std::strerror(errno));
        set.retry.schedule();
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        LOGE("unable to cancel jobs left open: %s", std::strerror(errno));
        close(p[0]);
        close(p[1]);
        set.retry.schedule();
        return;
    }
    if (pid == 0) {
        // Nothing of the daemon's stays open here: neither its sockets, which
        // a new daemon must be able to take, nor other processes' channels.
        closelog();
        const int out = fcntl(p[1], F_DUPFD, STDERR_FILENO + 1);
        if (out < 0 || dup2(out, STDERR_FILENO + 1) < 0)
            _exit(1);
        close_range(STDERR_FILENO + 2, ~0U, 0);
        std::signal(SIGCHLD, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        cancel_as_user(set, STDERR_FILENO + 1);
    }
    close(p[1]);
    set.helper = pid;
    ++helpers_running;
    set.from_helper.reset(p[0]);
    set.watch.reset(event_new(ev_base, set.from_helper.get(), EV_READ | EV_PERSIST, helper_cb, &set));
    if (!set.watch || event_add(set.watch.get(), nullptr) != 0)
        LOGE("unable to watch the cancel of jobs left open");
}

// Helpers for the sets that wait, as many as may run at once.
void start_next_helpers()
{
    while (helpers_running < LEFTOVER_HELPERS && !waiting_sets.empty()) {
        leftover_set *set = waiting_sets.front();
        waiting_sets.pop_front();
        set->waiting = false;
        start_cancels(*set);
    }
}

// The set's turn for a helper: now, or once one of those running is done.
// (Its age is checked where each try ends, never here: the retry timer
// that calls this belongs to the set.)
void want_helper(leftover_set &set)
{
    if (set.helper > 0 || set.waiting || set.left.jobs.empty())
        return;
    set.waiting = true;
    waiting_sets.push_back(&set);
    start_next_helpers();
}

} // namespace

void cancel_left_jobs(client_record left)
{
    if (left.jobs.empty()) {
        remove_record(left.pid);
        return;
    }
    // A user's sets are bounded: past the bound the oldest is given up.
    const uid_t uid = left.of.who.uid;
    size_t theirs = 0;
    leftover_set *oldest = nullptr;
    for (leftover_set &s : leftovers)
        if (s.left.of.who.uid == uid) {
            ++theirs;
            if (!oldest || s.left.left < oldest->left.left)
                oldest = &s;
        }
    if (theirs >= LEFTOVER_SETS_PER_USER && oldest)
        give_up(*oldest, ("the user has " + std::to_string(theirs) + " sets of jobs to cancel, the bound")
                             .c_str());
    leftover_set &set = leftovers.emplace_back();
    set.left = std::move(left);
    // Kept, so that a daemon started again goes on with the set.
    save_record(set.left);
    if (!given_up_for_age(set))
        want_helper(set);
}

void canceller_forget()
{
    waiting_sets.clear();
    helpers_running = 0;
    leftovers.clear();
}
