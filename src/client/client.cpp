// A client process: it takes on the peer it serves and that user's
// environment, wires its connection, print jobs and printers together,
// scans the printers once and starts the watchers that keep them current.
#include "client.h"

#include "bounds.h"
#include "daemon-link.h"
#include "devs.h"
#include "jobs.h"
#include "log.h"
#include "main.h"
#include "net.h"
#include "watchers.h"

#include <event2/event.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Takes on the peer's groups and user; false when the process must end.
bool switch_to_peer(const peer_identity &peer)
{
    bool other_user = peer.uid != getuid();

    // With the right to do so, the supplementary groups are always replaced,
    // so that no client process keeps those of the daemon.
    if (geteuid() == 0 && setgroups(peer.groups.size(), peer.groups.data()) != 0) {
        LOGW("unable to set groups: %i: %s", -errno, std::strerror(errno));
        return false;
    }
    if (peer.gid != getgid() && setgid(peer.gid) != 0) {
        LOGW("unable to set group: %i: %s", -errno, std::strerror(errno));
        return false;
    }
    if (peer.uid != getuid() && setuid(peer.uid) != 0) {
        LOGW("unable to set user: %i: %s", -errno, std::strerror(errno));
        return false;
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != peer.uid || euid != peer.uid || suid != peer.uid || rgid != peer.gid ||
        egid != peer.gid || sgid != peer.gid) {
        LOGW("unable to take on user %u group %u", static_cast<unsigned>(peer.uid),
             static_cast<unsigned>(peer.gid));
        return false;
    }
    // The CUPS library reads the per-user options from the user's home.
    if (other_user) {
        setenv("HOME", peer.home.c_str(), 1);
        setenv("USER", peer.name.c_str(), 1);
        setenv("LOGNAME", peer.name.c_str(), 1);
    }
    LOGI("serving %s (uid %u, gid %u)", log_escaped(peer.name).c_str(), static_cast<unsigned>(peer.uid),
         static_cast<unsigned>(peer.gid));
    const char *home = getenv("HOME");
    LOGD("serving user %u group %u home %s", static_cast<unsigned>(peer.uid),
         static_cast<unsigned>(peer.gid), home ? home : "(none)");
    return true;
}

// A client process keeps of the daemon's environment only what the CUPS
// library and the locale read, the service's own settings, and the user's
// own HOME, USER and LOGNAME set by switch_to_peer. The texts of the rest
// are wiped, also where the process's original environment lies, which
// /proc shows.
bool kept_variable(std::string_view entry)
{
    static constexpr std::string_view prefixes[] = {"CUPS_", "LC_", "ZOZERODE_"};
    static constexpr std::string_view names[] = {"IPP_PORT", "LANG", "LANGUAGE", "TZ",
                                                 "HOME",     "USER", "LOGNAME"};
    const std::string_view name = entry.substr(0, entry.find('='));
    for (auto p : prefixes)
        if (name.starts_with(p))
            return true;
    for (auto n : names)
        if (name == n)
            return true;
    return false;
}

void clean_environment()
{
    std::vector<std::string> kept;
    for (char **e = environ; e && *e; ++e)
        if (kept_variable(*e))
            kept.emplace_back(*e);
    for (char **e = environ; e && *e; ++e)
        std::memset(*e, 0, std::strlen(*e));
    clearenv();
    for (const auto &entry : kept) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

void first_scan_timeout(int)
{
    static constexpr char text[] = "E: the scheduler did not answer the first scan in time\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(1);
}

} // namespace

void client_wire_layers()
{
    devs_set_notices(net_notify_plug, net_notify_unplug);
    devs_set_removal_hook(jobs_printer_gone);
    jobs_set_ended_notice(net_job_ended);
}

void client_process_start(int sock, const peer_identity &peer, int channel)
{
    client_process = 1;
    child_set_channel(channel);
    if (!switch_to_peer(peer)) {
        close(sock);
        event_base_loopbreak(ev_base);
        return;
    }
    clean_environment();
    client_wire_layers();
    child_watch_channel();
    plug_event_init();
    // The first scan waits for the scheduler no longer than any request:
    // a scheduler that does not answer is one that is down.
    std::signal(SIGALRM, first_scan_timeout);
    alarm(limits().cups_timeout);
    const int scanned = devs_rescan();
    alarm(0);
    std::signal(SIGALRM, SIG_IGN);
    if (scanned != 0) {
        close(sock);
        event_base_loopbreak(ev_base);
        return;
    }
    after_scan();
    cups_events_init();
    if (net_client_init(sock) != 0)
        event_base_loopbreak(ev_base);
}

void client_process_end()
{
    watchers_stop();
    free_all_clients();
}
