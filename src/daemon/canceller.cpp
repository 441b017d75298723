// Jobs left open by ended client processes, cancelled as their users.
#include "canceller.h"

#include "handles.h"
#include "log.h"
#include "main.h"
#include "retry.h"
#include "scheduler.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

constexpr int RETRY_MIN_SECONDS = 2, RETRY_MAX_SECONDS = 60;

struct leftover_set;
void start_cancels(leftover_set &set);

// The jobs one ended client process left open, cancelled by a helper that
// becomes that process's user. Kept in a list, so never moved.
struct leftover_set {
    pid_t from = 0;
    owner of;
    std::vector<int> jobs;
    retry_timer retry{RETRY_MIN_SECONDS, RETRY_MAX_SECONDS, [this] { start_cancels(*this); }};
    pid_t helper = -1;
    unique_fd from_helper;
    event_ptr watch;
    std::vector<int> failed;
};
std::list<leftover_set> leftovers;

// Cancels the jobs of one set as its user, on its scheduler, in a process
// that has become that user; ids of those to try again go to `out`.
[[noreturn]] void cancel_as_user(const leftover_set &set, int out)
{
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
    if (!set.of.server.empty()) {
        cupsSetServer(set.of.server.c_str());
        ippSetPort(set.of.port);
    }
    cupsSetUser(who.name.c_str());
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
        case cancel_outcome::unreachable:
            LOGW("unable to cancel job_id %i left open: %s; later again", job, error.c_str());
            (void)!write(out, &job, sizeof job);
            break;
        }
    }
    _exit(0);
}

void helper_cb(evutil_socket_t fd, short, void *arg)
{
    auto *set = static_cast<leftover_set *>(arg);
    int32_t job = 0;
    const ssize_t n = read(fd, &job, sizeof job);
    if (n == static_cast<ssize_t>(sizeof job)) {
        set->failed.push_back(job);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The helper is done: what failed waits, longer each time.
    set->watch.reset();
    set->from_helper.reset();
    set->helper = -1;
    if (set->failed.empty()) {
        remove_record(set->from);
        leftovers.remove_if([set](const leftover_set &s) { return &s == set; });
        return;
    }
    set->jobs = std::move(set->failed);
    set->failed.clear();
    std::set<int> left(set->jobs.begin(), set->jobs.end());
    save_record(set->from, set->of, left);
    if (set->retry.schedule() < 0)
        LOGE("unable to schedule the cancel of %zu jobs", set->jobs.size());
}

void start_cancels(leftover_set &set)
{
    if (set.helper > 0 || set.jobs.empty())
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
    set.from_helper.reset(p[0]);
    set.watch.reset(event_new(ev_base, set.from_helper.get(), EV_READ | EV_PERSIST, helper_cb, &set));
    if (!set.watch || event_add(set.watch.get(), nullptr) != 0)
        LOGE("unable to watch the cancel of jobs left open");
}

} // namespace

// Leaves a set of jobs to cancel; a set without jobs is done at once.
void cancel_left_jobs(pid_t from, const owner &of, std::set<int> jobs)
{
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


void canceller_forget()
{
    leftovers.clear();
}
