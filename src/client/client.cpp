// A client process: it takes on the peer it serves and that user's
// environment, wires its connection, print jobs and printers together,
// scans the printers once and starts the watchers that keep them current.
#include "client.h"

#include "bounds.h"
#include "daemon-link.h"
#include "devs.h"
#include "printer-events.h"
#include "jobs.h"
#include "log.h"
#include "loop.h"
#include "net.h"
#include "offers.h"
#include "process-env.h"
#include "reading.h"
#include "scheduler.h"
#include "watchers.h"

#include <event2/event.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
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
    LOGD("serving %s (uid %u, gid %u)", log_escaped(peer.name).c_str(), static_cast<unsigned>(peer.uid),
         static_cast<unsigned>(peer.gid));
    const char *home = getenv("HOME");
    LOGD("serving user %u group %u home %s", static_cast<unsigned>(peer.uid),
         static_cast<unsigned>(peer.gid), home ? home : "(none)");
    return true;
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
    // The jobs of a queue that left end with it, and their clients are told.
    devs_set_removal_hook([](dev *d) {
        for (const ended_job &e : jobs_printer_gone(d))
            net_job_ended(e.owner, e.key, e.end);
    });
}

namespace {

// How long the first scan waits for the daemon to say which reading is
// current before it checks the queues itself.
constexpr int SYNC_WAIT_MS = 2000;

// The first scan: from the daemon's reading where it is of this process's
// scheduler and nothing changed since it was made, else a scan of its own.
// The subscription to the scheduler's printer events comes first, so that
// no change after the check is missed: the printer reader, asked through
// the daemon, has then seen every change before it (as printer events);
// without its answer, the scheduler's queue list tells.
// Whether the first scan's printers came from the daemon's reading.
bool scanned_from_reading = false;

int first_scan(const std::string *encoded, uint64_t generation, bool subscribe)
{
    if (subscribe)
        devs_subscribe();
    if (!encoded)
        return devs_rescan();
    std::optional<printer_reading> reading = decode_reading(*encoded);
    if (!reading || !(reading->scheduler == current_scheduler())) {
        LOGD("reading not taken: of another scheduler");
        return devs_rescan();
    }
    const std::optional<uint64_t> now_current = link_sync_reading(SYNC_WAIT_MS);
    if (now_current && *now_current == generation) {
        LOGD("reading %llu is current", static_cast<unsigned long long>(generation));
    } else {
        LOGD("reading %llu not known to be current (%s): the queues are checked",
             static_cast<unsigned long long>(generation),
             !now_current ? "no answer" : *now_current == 0 ? "none is" : "a newer one");
        std::optional<queue_listing> now = list_queues();
        if (!now || !listing_unchanged(reading->listing, *now)) {
            LOGD("reading not taken: the queues changed since");
            return devs_rescan();
        }
    }
    if (devs_scan_from(*reading) != 0)
        return devs_rescan();
    LOGD("printers from the shared reading");
    scanned_from_reading = true;
    return 0;
}

// A session on the scheduler of the daemon's printer reader takes the
// changes of its printers from the reader's readings, which the daemon
// hands it: it holds no subscription, poll or device watch of its own.
bool takes_readings = false;

// From here on the process watches its printers itself: it subscribes to
// the scheduler's printer events, polls them, watches devices and rescans
// once for what changed before its subscription.
void watch_printers_here()
{
    takes_readings = false;
    link_set_reading_taker(nullptr);
    devs_subscribe();
    plug_event_init();
    cups_events_init();
    devs_rescan();
}

// Reads a reading's sealed memory file whole; nothing when it cannot be.
std::optional<std::string> read_reading(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > READING_MAX)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// A new reading of the daemon's: the registry takes its changes, with the
// notices a rescan of its own would send.
void take_reading(unique_fd file, uint64_t generation)
{
    const auto bytes = read_reading(file.get());
    std::optional<printer_reading> reading = bytes ? decode_reading(*bytes) : std::nullopt;
    if (!reading) {
        LOGW("reading %llu refused: not well-formed", static_cast<unsigned long long>(generation));
        return;
    }
    if (!(reading->scheduler == current_scheduler())) {
        // This user's scheduler is not the reader's (their own client.conf
        // names another): the process watches its printers itself.
        LOGD("reading %llu not taken: of another scheduler; the printer events are watched here",
             static_cast<unsigned long long>(generation));
        watch_printers_here();
        after_scan();
        return;
    }
    if (devs_apply_reading(*reading) != 0) {
        LOGD("reading %llu not taken: the printers are scanned", static_cast<unsigned long long>(generation));
        devs_rescan();
    } else {
        LOGD("printers from reading %llu", static_cast<unsigned long long>(generation));
    }
    after_scan();
    if (!jobs_open())
        scheduler_let_go();
}

} // namespace

void client_process_start(int sock, const peer_identity &peer, int channel,
                          std::shared_ptr<const std::string> reading, uint64_t generation, bool reader_runs)
{
    role = process_role::client;
    link_set_channel(channel);
    if (!switch_to_peer(peer)) {
        close(sock);
        event_base_loopbreak(ev_base);
        return;
    }
    keep_service_environment();
    devs_set_offer(offers_for(peer.gid, peer.groups));
    client_wire_layers();
    link_watch_channel();
    // Readings are taken where the daemon has a channel to hand them over
    // and a reader that reads this process's scheduler (a user's own
    // client.conf may name another; a daemon of its own scans has none).
    if (channel >= 0 && reader_runs) {
        const std::optional<printer_reading> r = reading ? decode_reading(*reading) : std::nullopt;
        takes_readings = reading ? r && r->scheduler == current_scheduler() : true;
    }
    if (takes_readings)
        link_set_reading_taker(take_reading);
    else
        plug_event_init();
    // The first scan waits for the scheduler no longer than any request:
    // a scheduler that does not answer is one that is down.
    std::signal(SIGALRM, first_scan_timeout);
    alarm(limits().cups_timeout);
    // The queues of the first scan are the session's connection line's;
    // those that come, change or go later are told at info.
    devs_set_change_level(LEVEL_DEBUG);
    const int scanned = first_scan(reading.get(), generation, !takes_readings);
    devs_set_change_level(LEVEL_INFO);
    reading.reset();
    alarm(0);
    std::signal(SIGALRM, SIG_IGN);
    if (scanned != 0) {
        close(sock);
        event_base_loopbreak(ev_base);
        return;
    }
    // A process that read its printers itself (the reading was not yet
    // there, or the queues had changed since) keeps them current itself:
    // its records and the reader's may differ in what neither tells.
    if (takes_readings && !scanned_from_reading)
        watch_printers_here();
    else if (!takes_readings)
        cups_events_init();
    after_scan();
    // Idle, a session holds no connection to the scheduler.
    scheduler_let_go();
    if (net_client_init(sock) != 0)
        event_base_loopbreak(ev_base);
}

void client_process_end()
{
    watchers_stop();
    free_all_clients();
}
