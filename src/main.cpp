// Service process: start-up, instance lock, signals, listener, client processes, shutdown.
#include "main.h"

#include "children.h"
#include "devs.h"
#include "jpeg-wrapper.h"
#include "libudev.h"
#include "bounds.h"
#include "log.h"
#include "net.h"
#include "notify.h"
#include "page.h"
#include "tiff-wrapper.h"

#include <event2/event.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

event_base *ev_base = nullptr;
int client_process = 0;

namespace {

constexpr const char *PRODUCT_NAME = "Quorvane";
constexpr const char *SERVICE_NAME = "zozerode";
constexpr const char *LINE_FORMAT = "%v: %D: %P: %F: %m%n";
constexpr char SOCKET_NAME[] = "zevi25005";
// sun_family, the leading NUL of the abstract name, and the name without its NUL.
constexpr socklen_t SOCKET_ADDR_LEN = offsetof(sockaddr_un, sun_path) + 1 + sizeof SOCKET_NAME - 1;
static_assert(SOCKET_ADDR_LEN == 12);

int server_sock = -1;
event *server_event = nullptr;
// The instance lock; a client process closes its copy.
int lock_fd = -1;

void print_usage(FILE *stream, const char *program)
{
    std::fprintf(stream,
                 "Usage: %s [OPTIONS]\n"
                 "\t-D           Run non-daemon mode (daemon is default).\n"
                 "\t-v LEVEL     Set debug message output level.\n"
                 "\t             Levels: debug, info, warning, error, none.\n"
                 "\t-j N         Requests to CUPS in flight at most while a client\n"
                 "\t             process reads its printers (1 to 32, default 4).\n"
                 "\t-f FORMAT    Page format: compact (the default) or hex\n"
                 "\t             (also ZOZERODE_PAGE_FORMAT in the environment).\n"
                 "\t--max-clients N, --max-clients-per-user N\n"
                 "\t             Client processes at once, in all (512) and of one\n"
                 "\t             user (32).\n"
                 "\t--max-jobs N, --max-jobs-per-user N\n"
                 "\t             Jobs open at once on a connection (8) and of one\n"
                 "\t             user (16).\n"
                 "\t--max-message BYTES\n"
                 "\t             The longest message a client may announce (512 MiB).\n"
                 "\t--max-unread BYTES\n"
                 "\t             Replies left unread before requests wait (16 MiB).\n"
                 "\t--handshake-timeout S, --idle-timeout S, --cups-timeout S\n"
                 "\t             Seconds for a handshake (30), for the rest of a\n"
                 "\t             message begun (300), for a request to CUPS (60).\n"
                 "\t--min-rate BYTES\n"
                 "\t             Bytes a second a message begun must go on arriving at,\n"
                 "\t             over each idle time-out (16384; 0: any).\n"
                 "\t--max-user-memory BYTES, --max-memory BYTES\n"
                 "\t             Memory for pages and long messages of one user (1 GiB)\n"
                 "\t             and of all users (half the machine's).\n"
                 "\t--max-page-memory BYTES\n"
                 "\t             Working memory of one page's decode (224 MiB).\n"
                 "\t-h, --help   Print this help message.\n"
                 "\t--version    Print the version.\n"
                 "Please, see README for details.\n\n",
                 program);
}

// Sets the page format named; false for an unknown name.
bool parse_page_format(const char *word)
{
    if (std::strcmp(word, "hex") == 0)
        set_page_format(page_format::hex);
    else if (std::strcmp(word, "compact") == 0)
        set_page_format(page_format::compact);
    else
        return false;
    return true;
}

int parse_log_level(const char *word)
{
    struct entry {
        const char *word;
        int level;
    };
    static constexpr entry levels[] = {{"debug", 5}, {"info", 4}, {"warning", 3},
                                       {"error", 2}, {"none", 0}, {"dump", 6}};
    for (const auto &e : levels)
        if (std::strcmp(word, e.word) == 0)
            return e.level;
    return -1;
}

int init_logger(logger *lgr, const char *format, int level)
{
    int r = log_init(lgr);
    if (r != 0) {
        std::fprintf(stderr, "Unable to initialize logger: %d\n", r);
        return r;
    }
    r = log_set_format(lgr, format);
    if (r != 0) {
        std::fprintf(stderr, "Unable to set logger format: %d\n", r);
        return r;
    }
    log_set_level(lgr, level < 0 ? LEVEL_ERROR : level);
    log_set_sink(lgr, stderr_writer, nullptr);
    return 0;
}

// Opens the lock file, creating it when it is missing. Only a regular file
// of this user that no one else may open is used as it is: another user's
// file (or link) at the path, or one that others can open and lock, would
// let them keep the service from starting, so the superuser replaces it
// with a new file of its own. The path is never followed through a link.
int open_lock_file(const char *path)
{
    const bool root = geteuid() == 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
            return fd < 0 ? -errno : fd;
        }
        struct stat st {};
        bool usable;
        if (fd >= 0) {
            if (fstat(fd, &st) != 0) {
                int saved = errno;
                close(fd);
                return -saved;
            }
            usable = S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
            if (usable || !root)
                return fd;
            close(fd);
        } else {
            int saved = errno;
            // A link of another user's is replaced; one of root's is not.
            if (!(root && saved == ELOOP && lstat(path, &st) == 0 && st.st_uid != 0))
                return -saved;
        }
        if (unlink(path) != 0 && errno != ENOENT)
            return -errno;
    }
    return -EEXIST;
}

// Takes the instance lock: an exclusive lock on the whole lock file, held
// by an open file description so that it stays with the process that
// daemon() leaves running.
int check_lock()
{
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "/tmp/%s.lock", SERVICE_NAME);
    if (n <= 0 || n >= static_cast<int>(sizeof path))
        return -ENAMETOOLONG;
    int fd = open_lock_file(path);
    if (fd < 0)
        return fd;
    // Keep the lock off the standard descriptors, which daemon() replaces.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int saved = errno;
        close(fd);
        if (moved < 0)
            return -saved;
        fd = moved;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        int saved = errno;
        close(fd);
        return -saved;
    }
    return fd;
}

void sigint_cb(evutil_socket_t, short, void *)
{
    static constexpr char text[] = "\nCaught an interrupt signal\nWait for graceful shutdown\n";
    static_assert(sizeof text - 1 == 55);
    std::fwrite(text, 1, sizeof text - 1, stdout);
    std::fflush(stdout);
    event_base_loopbreak(ev_base);
}

// Output still buffered would be written again by every forked process.
void flush_std_streams()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

// Hotplug watcher: any device event (re)arms a short timer, and the
// printers are rescanned once the events have settled.
int plug_fd = -1;
event *plug_event = nullptr;
event *plug_timer = nullptr;
constexpr timeval RESCAN_DELAY = {0, 500000};

// A scan that met a scheduler error is made again, later each time while
// the errors go on.
event *scan_retry_timer = nullptr;
int scan_retry_seconds = 1;
constexpr int SCAN_RETRY_MAX_SECONDS = 60;

void rescan_deferred_cb(evutil_socket_t, short, void *);

void after_scan()
{
    if (devs_scan_complete()) {
        scan_retry_seconds = 1;
        return;
    }
    if (!scan_retry_timer)
        scan_retry_timer = event_new(ev_base, -1, 0, rescan_deferred_cb, nullptr);
    const timeval delay{scan_retry_seconds, 0};
    if (!scan_retry_timer || event_add(scan_retry_timer, &delay) != 0) {
        LOGE("unable to schedule a rescan");
        return;
    }
    LOGW("printer scan incomplete: again in %i s", scan_retry_seconds);
    scan_retry_seconds = std::min(scan_retry_seconds * 2, SCAN_RETRY_MAX_SECONDS);
}

void rescan_deferred_cb(evutil_socket_t, short, void *)
{
    LOGD("rescan devices");
    devs_rescan();
    after_scan();
}

// Adding a pending timer again replaces its time-out, so a burst of events
// gives one rescan after the last of them.
void rescan_deferred()
{
    if (!plug_timer || event_add(plug_timer, &RESCAN_DELAY) != 0) {
        LOGW("unable to start a deferred hotplug action");
        devs_rescan();
        after_scan();
    }
}

void plug_event_cb(evutil_socket_t fd, short, void *)
{
    // One read takes one whole event datagram off the monitor; it is not
    // looked at.
    char byte;
    (void)!read(fd, &byte, 1);
    rescan_deferred();
}

// Printer events of the scheduler itself (queues added, deleted or
// changed without any device event), polled on a timer; they arm the same
// deferred rescan. While events keep coming the poll comes sooner, so a
// burst of them still gives one rescan after the last.
event *cups_event_timer = nullptr;
constexpr timeval CUPS_POLL_IDLE = {2, 0};
constexpr timeval CUPS_POLL_BUSY = {0, 250000};

void cups_events_cb(evutil_socket_t, short, void *)
{
    int events = devs_poll_events();
    if (events > 0)
        rescan_deferred();
    event_add(cups_event_timer, events > 0 ? &CUPS_POLL_BUSY : &CUPS_POLL_IDLE);
}

void cups_events_init()
{
    devs_subscribe();
    cups_event_timer = event_new(ev_base, -1, 0, cups_events_cb, nullptr);
    if (!cups_event_timer || event_add(cups_event_timer, &CUPS_POLL_IDLE) != 0)
        LOGW("unable to create the printer event timer");
}

void plug_event_init()
{
    plug_fd = udev_open();
    if (plug_fd < 0) {
        LOGW("no mechanism for hotplug notification");
        return;
    }
    plug_event = event_new(ev_base, plug_fd, EV_READ | EV_PERSIST, plug_event_cb, nullptr);
    if (!plug_event) {
        LOGW("unable to create hotplug event");
        return;
    }
    if (event_add(plug_event, nullptr) != 0) {
        LOGW("unable to add hotplug event");
        return;
    }
    plug_timer = event_new(ev_base, -1, 0, rescan_deferred_cb, nullptr);
    if (!plug_timer)
        LOGW("unable to create hotplug timer");
}

// The account of a uid; nothing for a uid that has none.
std::optional<peer_identity> lookup_account(uid_t uid)
{
    passwd pw{};
    passwd *found = nullptr;
    std::string buf(16384, '\0');
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name ||
        !*pw.pw_name)
        return std::nullopt;
    peer_identity who;
    who.uid = uid;
    who.name = pw.pw_name;
    who.home = pw.pw_dir ? pw.pw_dir : "";
    return who;
}

// The supplementary groups of the process at the other end of `sock`, as
// the kernel recorded them at connect; nothing where it cannot say.
std::optional<std::vector<gid_t>> peer_groups(int sock)
{
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            return std::nullopt;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return std::nullopt;
}

// Who is at the other end of `sock`: the peer's ids, its account and its
// groups (its own, or, where the kernel cannot tell them, its account's);
// nothing, logged, for a uid without an account.
std::optional<peer_identity> identify_peer(int sock, const ucred &peer)
{
    std::optional<peer_identity> who = lookup_account(peer.uid);
    if (!who) {
        LOGW("uid %u has no account: connection refused", static_cast<unsigned>(peer.uid));
        return std::nullopt;
    }
    who->gid = peer.gid;
    if (auto groups = peer_groups(sock)) {
        who->groups = std::move(*groups);
    } else {
        int count = 64;
        who->groups.resize(static_cast<size_t>(count));
        if (getgrouplist(who->name.c_str(), peer.gid, who->groups.data(), &count) < 0 && count > 64) {
            who->groups.resize(static_cast<size_t>(count));
            getgrouplist(who->name.c_str(), peer.gid, who->groups.data(), &count);
        }
        who->groups.resize(static_cast<size_t>(std::max(count, 0)));
        if (who->groups.empty())
            who->groups.push_back(peer.gid);
    }
    return who;
}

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

void close_server_socket()
{
    if (server_event) {
        event_free(server_event);
        server_event = nullptr;
    }
    if (server_sock != -1) {
        close(server_sock);
        server_sock = -1;
    }
}

void first_scan_timeout(int)
{
    static constexpr char text[] = "E: the scheduler did not answer the first scan in time\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(1);
}

// Set-up of a freshly forked client process serving `sock` of `peer`,
// reporting its jobs to the daemon on `channel`.
void client_process_init(int sock, const peer_identity &peer, int channel)
{
    client_process = 1;
    if (event_reinit(ev_base) != 0) {
        LOGE("unable to reinitialize");
        std::exit(1);
    }
    close_server_socket();
    child_set_channel(channel);
    if (lock_fd >= 0) {
        close(lock_fd);
        lock_fd = -1;
    }
    if (!switch_to_peer(peer)) {
        event_base_loopbreak(ev_base);
        return;
    }
    clean_environment();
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
        event_base_loopbreak(ev_base);
        return;
    }
    after_scan();
    cups_events_init();
    if (net_client_init(sock) != 0)
        event_base_loopbreak(ev_base);
}

// Accepting pauses this long when the process has no descriptor left.
constexpr timeval ACCEPT_PAUSE = {1, 0};
event *accept_pause_timer = nullptr;

void accept_resume_cb(evutil_socket_t, short, void *)
{
    if (server_event && event_add(server_event, nullptr) != 0)
        LOGE("unable to add server socket event");
}

// Out of descriptors: the connections wait in the queue for a second,
// instead of the listener waking again at once for each of them.
void pause_accepting(int err)
{
    LOGE("unable to accept connection: %d: %s: accepting again in %li s", -err, std::strerror(err),
         static_cast<long>(ACCEPT_PAUSE.tv_sec));
    if (!accept_pause_timer)
        accept_pause_timer = evtimer_new(ev_base, accept_resume_cb, nullptr);
    if (!accept_pause_timer || event_del(server_event) != 0 ||
        event_add(accept_pause_timer, &ACCEPT_PAUSE) != 0)
        LOGE("unable to pause accepting");
}

void accept_cb(evutil_socket_t fd, short, void *)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int sock = accept(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (sock < 0) {
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            pause_accepting(err);
        else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
            LOGE("unable to accept connection: %d", -err);
        return;
    }
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    static_assert(sizeof peer == 12);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) {
        LOGE("unable to get options: %i: %s", -errno, std::strerror(errno));
        close(sock);
        return;
    }
    // Only a uid with an account is served: the bounds per user are bounds
    // per account, and a uid mapped for a container is none.
    std::optional<peer_identity> who = identify_peer(sock, peer);
    if (!who || !children_admit(peer.uid)) {
        close(sock);
        return;
    }
    // The client process reports the CUPS jobs it opens and closes.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        LOGE("unable to create a channel: %d", -errno);
        close(sock);
        return;
    }
    flush_std_streams();
    pid_t pid = fork();
    if (pid < 0) {
        LOGE("unable to create process: %d", -errno);
        close(sock);
        close(channel[0]);
        close(channel[1]);
        return;
    }
    if (pid > 0) {
        LOGI("new %li", static_cast<long>(pid));
        close(sock);
        close(channel[1]);
        children_add(pid, *who, channel[0]);
        return;
    }
    close(channel[0]);
    if (accept_pause_timer) {
        event_free(accept_pause_timer);
        accept_pause_timer = nullptr;
    }
    client_process_init(sock, *who, channel[1]);
}

// Reaps every client process that has ended; signals that arrive together
// are delivered as one callback.
void sigchld_cb(evutil_socket_t, short, void *)
{
    for (int reaped = 0;; ++reaped) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            children_reaped(pid);
            continue;
        }
        if (pid < 0 && !(reaped > 0 && errno == ECHILD))
            LOGE("error: %i", -errno);
        else if (pid == 0 && reaped == 0)
            LOGW("no process");
        return;
    }
}

int create_server_socket()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, SOCKET_NAME, sizeof SOCKET_NAME - 1);

    server_sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (server_sock < 0) {
        LOGE("socket error %i: %s", -errno, std::strerror(errno));
        return -1;
    }
    if (bind(server_sock, reinterpret_cast<sockaddr *>(&addr), SOCKET_ADDR_LEN) != 0) {
        LOGE("unable to bind server socket %i: %s", -errno, std::strerror(errno));
        close_server_socket();
        return -1;
    }
    // Connects that arrive together (a morning's logins) wait in the queue.
    if (listen(server_sock, SOMAXCONN) != 0) {
        int err = errno;
        LOGE("unable to listen server socket %i: %s", -err, std::strerror(err));
        close_server_socket();
        return err;
    }
    server_event = event_new(ev_base, server_sock, EV_READ | EV_PERSIST, accept_cb, nullptr);
    if (!server_event) {
        LOGE("unable to create server socket event");
        close_server_socket();
        return 1;
    }
    if (event_add(server_event, nullptr) != 0) {
        LOGE("unable to add server socket event");
        close_server_socket();
        return 1;
    }
    return 0;
}

// Signals whose default would end the service but that no one should use
// to stop it: ignored. USR1 and USR2 leave a line in the log.
event *stray_signal_events[2] = {};

void stray_signal_cb(evutil_socket_t sig, short, void *)
{
    LOGI("signal %s has no meaning to the service: ignored", sigabbrev_np(static_cast<int>(sig)));
}

void ignore_stray_signals()
{
    static constexpr int ignored[] = {SIGHUP, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};
    for (int sig : ignored)
        std::signal(sig, SIG_IGN);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        std::signal(sig, SIG_IGN);
    const int logged[] = {SIGUSR1, SIGUSR2};
    for (size_t i = 0; i < std::size(logged); ++i) {
        std::signal(logged[i], SIG_IGN);
        stray_signal_events[i] = event_new(ev_base, logged[i], EV_SIGNAL | EV_PERSIST, stray_signal_cb, nullptr);
        if (!stray_signal_events[i] || event_add(stray_signal_events[i], nullptr) != 0)
            LOGW("unable to watch signal %s", sigabbrev_np(logged[i]));
    }
}

// Descriptors kept free for what the daemon opens besides its client
// processes' (the listeners, the log, a connection being accepted).
constexpr unsigned DESCRIPTOR_RESERVE = 32;

// The daemon holds descriptors for each client process: as many client
// processes as the descriptor limit leaves room for, the limit raised to
// what the system allows first.
void fit_clients_to_descriptors()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    const rlim_t wanted = std::min<rlim_t>(rl.rlim_max, 65536);
    if (rl.rlim_cur < wanted) {
        rlimit raised = rl;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    const rlim_t room = rl.rlim_cur > DESCRIPTOR_RESERVE ? rl.rlim_cur - DESCRIPTOR_RESERVE : 0;
    const auto fits = static_cast<unsigned>(std::min<rlim_t>(room / DESCRIPTORS_PER_CHILD, 100000));
    if (limits().clients_total > fits) {
        LOGW("--max-clients %u lowered to %u: a limit of %llu descriptors leaves room for no more",
             limits().clients_total, std::max(fits, 1u), static_cast<unsigned long long>(rl.rlim_cur));
        limits().clients_total = std::max(fits, 1u);
    }
}

uint64_t half_the_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0)
        return uint64_t{4} << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int daemon_mode = 1;
    int level = -1;
    int opt;
    // The environment first; the command line, read below, has the last word.
    if (const char *format = std::getenv("ZOZERODE_PAGE_FORMAT"); format && *format) {
        if (!parse_page_format(format)) {
            std::fprintf(stderr, "ZOZERODE_PAGE_FORMAT: unknown page format '%s'\n", format);
            print_usage(stderr, argv[0]);
            return 1;
        }
    }
    // The bounds, each with its range.
    struct bound_option {
        const char *name;
        uint64_t low, high;
        void (*set)(uint64_t);
    };
    static const bound_option bounds[] = {
        {"max-clients", 1, 100000, [](uint64_t v) { limits().clients_total = static_cast<unsigned>(v); }},
        {"max-clients-per-user", 1, 100000,
         [](uint64_t v) { limits().clients_per_user = static_cast<unsigned>(v); }},
        {"max-jobs", 1, 1000, [](uint64_t v) { limits().jobs_per_connection = static_cast<unsigned>(v); }},
        {"max-jobs-per-user", 1, 10000, [](uint64_t v) { limits().jobs_per_user = static_cast<unsigned>(v); }},
        {"max-message", 4096, UINT32_MAX, [](uint64_t v) { limits().max_message = v; }},
        {"max-unread", 65536, uint64_t{1} << 30, [](uint64_t v) { limits().max_unread = static_cast<size_t>(v); }},
        {"handshake-timeout", 1, 86400,
         [](uint64_t v) { limits().handshake_timeout = static_cast<unsigned>(v); }},
        {"idle-timeout", 1, 86400, [](uint64_t v) { limits().idle_timeout = static_cast<unsigned>(v); }},
        {"cups-timeout", 1, 86400, [](uint64_t v) { limits().cups_timeout = static_cast<unsigned>(v); }},
        {"min-rate", 0, uint64_t{1} << 30, [](uint64_t v) { limits().min_rate = v; }},
        {"max-user-memory", uint64_t{1} << 20, uint64_t{1} << 50, [](uint64_t v) { limits().memory_per_user = v; }},
        {"max-memory", uint64_t{1} << 20, uint64_t{1} << 50, [](uint64_t v) { limits().memory_total = v; }},
        {"max-page-memory", uint64_t{1} << 20, uint64_t{1} << 40, [](uint64_t v) { limits().page_memory = v; }},
    };
    constexpr int BOUND_BASE = 1000;
    std::vector<option> long_options = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    for (size_t i = 0; i < std::size(bounds); ++i)
        long_options.push_back({bounds[i].name, required_argument, nullptr, BOUND_BASE + static_cast<int>(i)});
    long_options.push_back({nullptr, 0, nullptr, 0});
    while ((opt = getopt_long(argc, argv, "Dv:j:f:h", long_options.data(), nullptr)) != -1) {
        if (opt >= BOUND_BASE && opt < BOUND_BASE + static_cast<int>(std::size(bounds))) {
            const bound_option &b = bounds[opt - BOUND_BASE];
            char *end = nullptr;
            errno = 0;
            const unsigned long long v = std::strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || v < b.low || v > b.high) {
                std::fprintf(stderr, "--%s %s: must be a whole number from %llu to %llu\n", b.name, optarg,
                             static_cast<unsigned long long>(b.low),
                             static_cast<unsigned long long>(b.high));
                print_usage(stderr, argv[0]);
                return 1;
            }
            b.set(v);
            continue;
        }
        switch (opt) {
        case 'D':
            daemon_mode = 0;
            break;
        case 'v':
            level = parse_log_level(optarg);
            if (level < 0) {
                print_usage(stderr, argv[0]);
                return 1;
            }
            break;
        case 'j': {
            char *end = nullptr;
            errno = 0;
            const long requests = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || requests < 1 ||
                requests > static_cast<long>(MAX_SCAN_REQUESTS)) {
                print_usage(stderr, argv[0]);
                return 1;
            }
            devs_set_scan_requests(static_cast<unsigned>(requests));
            break;
        }
        case 'f':
            if (!parse_page_format(optarg)) {
                print_usage(stderr, argv[0]);
                return 1;
            }
            break;
        case 'h':
            print_usage(stdout, argv[0]);
            return 0;
        case 'V':
            std::printf("%s %s\n", SERVICE_NAME, PROGRAM_VERSION);
            return 0;
        default:
            print_usage(stderr, argv[0]);
            return 1;
        }
    }

    // Descriptors inherited from whoever started the service are no
    // business of it, nor of any client process.
    close_range(STDERR_FILENO + 1, ~0U, 0);

    std::printf("\n%s version: %s\n", PRODUCT_NAME, PROGRAM_VERSION);
    std::printf("Build time: %s %s\n\n", __DATE__, __TIME__);

    lock_fd = check_lock();
    if (lock_fd < 0) {
        std::fputs(lock_fd == -EACCES ? "Permission denied\n"
                                      : "Cannot start - only one program instance is allowed!\n",
                   stderr);
        return 1;
    }

    if (init_logger(plgr, LINE_FORMAT, level) != 0) {
        print_usage(stderr, argv[0]);
        return 1;
    }
    // A daemon's standard error leads nowhere: it logs to syslog. Under the
    // service manager each line carries its priority for the journal.
    if (daemon_mode) {
        openlog(SERVICE_NAME, LOG_PID, LOG_DAEMON);
        log_set_sink(plgr, syslog_priority_writer, nullptr);
    } else if (stderr_is_journal()) {
        log_set_sink(plgr, journal_writer, nullptr);
    }

    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0) {
        std::fputs("Unable to load libjpeg\n", stderr);
        return 1;
    }

    if (daemon_mode) {
        std::fputs("Forking to background...\n", stdout);
        flush_std_streams();
        if (daemon(0, 0) != 0) {
            std::fprintf(stderr, "Failed to daemonize: %d\n", errno);
            return 1;
        }
    }

    ev_base = event_base_new();
    if (!ev_base) {
        LOGE("no free memory");
        return 1;
    }

    std::signal(SIGPIPE, SIG_IGN);
    ignore_stray_signals();

    event *sigint_event = event_new(ev_base, SIGINT, EV_SIGNAL | EV_PERSIST, sigint_cb, nullptr);
    event *sigterm_event = event_new(ev_base, SIGTERM, EV_SIGNAL | EV_PERSIST, sigint_cb, nullptr);
    event *sigchld_event = event_new(ev_base, SIGCHLD, EV_SIGNAL | EV_PERSIST, sigchld_cb, nullptr);
    if (!sigint_event || !sigterm_event || !sigchld_event || event_add(sigint_event, nullptr) != 0 ||
        event_add(sigterm_event, nullptr) != 0 || event_add(sigchld_event, nullptr) != 0) {
        LOGE("unable to handle a signal");
        return 1;
    }

    fit_clients_to_descriptors();
    if (limits().memory_total == 0)
        limits().memory_total = half_the_memory();
    children_init();
    if (create_server_socket() != 0)
        return 1;
    notify_ready();

    event_base_loop(ev_base, 0);

    if (client_process) {
        udev_close();
        devs_unsubscribe();
        free_all_clients();
    } else {
        close_server_socket();
        children_close();
    }
    ljpeg_close();
    ltiff_close();
    return 0;
}
