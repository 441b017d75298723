// The daemon: the instance lock, the listener, one client process forked
// per accepted connection with the peer it serves, and the reaping of
// those that end.
#include "daemon.h"

#include "bounds.h"
#include "canceller.h"
#include "channel.h"
#include "client/client.h"
#include "handles.h"
#include "log.h"
#include "loop.h"
#include "readings.h"
#include "records.h"

#include <dirent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *SERVICE_NAME = "zozerode";
constexpr char SOCKET_NAME[] = "zevi25005";
// sun_family, the leading NUL of the abstract name, and the name without its NUL.
constexpr socklen_t SOCKET_ADDR_LEN = offsetof(sockaddr_un, sun_path) + 1 + sizeof SOCKET_NAME - 1;
static_assert(SOCKET_ADDR_LEN == 12);

unique_fd server_sock;
event_ptr server_event;
// The sockets the service manager holds and passed at start; -1 where it
// passed none. `passed_any`: it passed sockets (then the daemon binds no
// listener of its own).
int passed_listener = -1, passed_channel = -1;
bool passed_any = false;
event_ptr sigchld_event;
// The instance lock; a client process closes its copy.
unique_fd lock_fd;

void close_server_socket()
{
    server_event.reset();
    server_sock.reset();
}

void daemon_forget();
// Client processes start from the printer reader's reading.
bool use_reader = true;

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

// Output still buffered would be written again by every forked process.
void flush_std_streams()
{
    std::fflush(stdout);
    std::fflush(stderr);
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

// Accepting pauses this long when the process has no descriptor left.
constexpr timeval ACCEPT_PAUSE = {1, 0};
event_ptr accept_pause_timer;

void accept_resume_cb(evutil_socket_t, short, void *)
{
    if (server_event && event_add(server_event.get(), nullptr) != 0)
        LOGE("unable to add server socket event");
}

// Out of descriptors: the connections wait in the queue for a second,
// instead of the listener waking again at once for each of them.
void pause_accepting(int err)
{
    LOGE("unable to accept connection: %d: %s: accepting again in %li s", -err, std::strerror(err),
         static_cast<long>(ACCEPT_PAUSE.tv_sec));
    if (!accept_pause_timer)
        accept_pause_timer.reset(evtimer_new(ev_base, accept_resume_cb, nullptr));
    if (!accept_pause_timer || event_del(server_event.get()) != 0 ||
        event_add(accept_pause_timer.get(), &ACCEPT_PAUSE) != 0)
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
    if (!who || !records_admit(peer.uid)) {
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
        records_add(pid, *who, channel[0]);
        return;
    }
    close(channel[0]);
    // The child starts its own event loop and forgets the daemon's state
    // before it becomes the client process.
    if (event_reinit(ev_base) != 0) {
        LOGE("unable to reinitialize");
        std::exit(1);
    }
    // The client process starts from the daemon's reading of the printers.
    held_reading reading = readings_current();
    daemon_forget();
    client_process_start(sock, *who, channel[1], std::move(reading.bytes), reading.generation, use_reader);
}

// Reaps every client process that has ended, and follows the printer
// reader being stopped and continued; signals that arrive together are
// delivered as one callback.
void sigchld_cb(evutil_socket_t, short, void *)
{
    for (int reaped = 0;; ++reaped) {
        siginfo_t info {};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) != 0) {
            if (!(reaped > 0 && errno == ECHILD))
                LOGE("error: %i", -errno);
            return;
        }
        const pid_t pid = info.si_pid;
        if (pid == 0) {
            if (reaped == 0)
                LOGD("no process"); // one reaped by whoever forked it (the start line's child)
            return;
        }
        switch (info.si_code) {
        case CLD_STOPPED:
        case CLD_CONTINUED:
            readings_paused(pid, info.si_code == CLD_STOPPED);
            break;
        case CLD_EXITED:
        case CLD_KILLED:
        case CLD_DUMPED:
            if (!readings_reaped(pid))
                records_reaped(pid);
            break;
        default:
            // Traced stops are the tracer's to see: nothing ended.
            break;
        }
    }
}

// Who holds the listening socket of the service's name: the socket's inode
// from the socket table, then the process with a descriptor of it.
std::string holder_of_name()
{
    FILE *table = std::fopen("/proc/net/unix", "re");
    if (!table)
        return "a process that the socket table does not show";
    unsigned long inode = 0;
    char line[512];
    const std::string name = std::string("@") + SOCKET_NAME;
    while (inode == 0 && std::fgets(line, sizeof line, table)) {
        // Num RefCount Protocol Flags Type St Inode Path; flags 00010000: listening.
        char flags[16] = "", path[256] = "";
        unsigned long ino = 0;
        if (std::sscanf(line, "%*s %*s %*s %15s %*s %*s %lu %255s", flags, &ino, path) == 3 && name == path &&
            std::strcmp(flags, "00010000") == 0)
            inode = ino;
    }
    std::fclose(table);
    if (inode == 0)
        return "a process that the socket table does not show";
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::unique_ptr<DIR, int (*)(DIR *)> procs(opendir("/proc"), closedir);
    for (dirent *p = procs ? readdir(procs.get()) : nullptr; p; p = readdir(procs.get())) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + p->d_name;
        std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir((dir + "/fd").c_str()), closedir);
        for (dirent *f = fds ? readdir(fds.get()) : nullptr; f; f = readdir(fds.get())) {
            char target[64] = "";
            const ssize_t n = readlink((dir + "/fd/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0 || wanted != std::string_view(target, static_cast<size_t>(n)))
                continue;
            struct stat st {};
            const std::string uid = stat(dir.c_str(), &st) == 0 ? std::to_string(st.st_uid) : "?";
            return std::string("process ") + p->d_name + " (uid " + uid + ")";
        }
    }
    return "socket inode " + std::to_string(inode) + " of a process not found";
}

int create_server_socket()
{
    if (passed_any) {
        // The service manager holds the socket across restarts: no one can
        // take the name between two daemons.
        if (passed_listener < 0) {
            LOGE("the service manager passed sockets, but none listening on @%s", SOCKET_NAME);
            return -1;
        }
        server_sock.reset(passed_listener);
        passed_listener = -1;
        LOGI("listening on @%s, held by the service manager", SOCKET_NAME);
    } else {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        addr.sun_path[0] = '\0';
        std::memcpy(addr.sun_path + 1, SOCKET_NAME, sizeof SOCKET_NAME - 1);

        server_sock.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!server_sock) {
            LOGE("socket error %i: %s", -errno, std::strerror(errno));
            return -1;
        }
        if (bind(server_sock.get(), reinterpret_cast<sockaddr *>(&addr), SOCKET_ADDR_LEN) != 0) {
            const int err = errno;
            if (err == EADDRINUSE)
                LOGE("unable to bind server socket %i: %s: @%s is held by %s", -err, std::strerror(err),
                     SOCKET_NAME, holder_of_name().c_str());
            else
                LOGE("unable to bind server socket %i: %s", -err, std::strerror(err));
            close_server_socket();
            return -1;
        }
    }
    // Connects that arrive together (a morning's logins) wait in the queue.
    if (listen(server_sock.get(), SOMAXCONN) != 0) {
        int err = errno;
        LOGE("unable to listen server socket %i: %s", -err, std::strerror(err));
        close_server_socket();
        return err;
    }
    server_event.reset(event_new(ev_base, server_sock.get(), EV_READ | EV_PERSIST, accept_cb, nullptr));
    if (!server_event) {
        LOGE("unable to create server socket event");
        close_server_socket();
        return 1;
    }
    if (event_add(server_event.get(), nullptr) != 0) {
        LOGE("unable to add server socket event");
        close_server_socket();
        return 1;
    }
    return 0;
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


// Everything of the daemon's own, let go in a freshly forked client
// process: the listeners, the lock, the timers, the records of the other
// client processes and the cancels of their jobs.
void daemon_forget()
{
    close_server_socket();
    accept_pause_timer.reset();
    sigchld_event.reset();
    lock_fd.reset();
    records_forget();
    canceller_forget();
    readings_forget();
}

} // namespace

int daemon_lock()
{
    const int fd = check_lock();
    if (fd < 0)
        return fd;
    lock_fd.reset(fd);
    return 0;
}

const char *daemon_socket_name()
{
    return SOCKET_NAME;
}

int daemon_start()
{
    sigchld_event.reset(event_new(ev_base, SIGCHLD, EV_SIGNAL | EV_PERSIST, sigchld_cb, nullptr));
    if (!sigchld_event || event_add(sigchld_event.get(), nullptr) != 0) {
        LOGE("unable to handle a signal");
        return 1;
    }
    fit_clients_to_descriptors();
    if (limits().memory_total == 0)
        limits().memory_total = half_the_memory();
    records_init(passed_channel);
    passed_channel = -1;
    if (const int failed = create_server_socket(); failed != 0)
        return failed;
    if (use_reader)
        readings_start(daemon_forget);
    return 0;
}

unsigned daemon_take_sockets()
{
    const char *pid_text = std::getenv("LISTEN_PID"), *fds_text = std::getenv("LISTEN_FDS");
    unsigned long fds = 0;
    if (pid_text && fds_text) {
        char *end = nullptr;
        const long pid = std::strtol(pid_text, &end, 10);
        const bool for_us = end != pid_text && *end == '\0' && pid == getpid();
        fds = for_us ? std::strtoul(fds_text, &end, 10) : 0;
        if (!for_us || *end != '\0' || fds > 16)
            fds = 0;
    }
    // Nothing of it reaches the processes the daemon starts.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    const auto channel = channel_address();
    for (int fd = STDERR_FILENO + 1; fd < STDERR_FILENO + 1 + static_cast<int>(fds); ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        int type = 0;
        socklen_t type_len = sizeof type;
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) {
            std::fprintf(stderr, "descriptor %d of the service manager is no local socket: closed\n", fd);
            close(fd);
            continue;
        }
        if (type == SOCK_STREAM && len == SOCKET_ADDR_LEN && addr.sun_path[0] == '\0' &&
            std::memcmp(addr.sun_path + 1, SOCKET_NAME, sizeof SOCKET_NAME - 1) == 0 && passed_listener < 0) {
            passed_listener = fd;
        } else if (type == SOCK_SEQPACKET && channel && len == channel->length &&
                   std::memcmp(addr.sun_path, channel->addr.sun_path, len - offsetof(sockaddr_un, sun_path)) == 0 &&
                   passed_channel < 0) {
            passed_channel = fd;
        } else {
            std::fprintf(stderr, "descriptor %d of the service manager is not one of the service's sockets: "
                                 "closed\n", fd);
            close(fd);
        }
    }
    passed_any = fds > 0;
    return static_cast<unsigned>(fds);
}

void daemon_use_reader(bool use)
{
    use_reader = use;
}

void daemon_stop()
{
    readings_stop();
    close_server_socket();
    records_close();
}
