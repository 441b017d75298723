// Many idle sessions on one scheduler, in one run: SESSIONS sessions, each
// from a process of another user (the accounts zozerode-bench-N, made when
// missing), connect and take their printer lists, then sit idle. Measured:
// how many were served; what of the scheduler's the service holds while
// they are idle (its connections, by process, and the subscriptions by
// owner); how often the client processes wake up meanwhile (their context
// switches over IDLE_S seconds); then a queue is added with lpadmin and the
// time until every session was told of it, while root's lpstat -p and a
// subscription of root's own are timed. Run by bench/sessions.sh:
//
//   sessions_bench DAEMON_PID CUPS_SOCKET [SESSIONS [IDLE_S]]
#include "bench_users.h"
#include "client.h"

#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One name ties the phases together: main deletes any queue so named before the run, adds it later
// and removes it at the end, and each session waits for just this name.
constexpr const char *ADDED_QUEUE = "added-by-bench";

// The monotonic clock, which every process reads alike, in milliseconds.
double now_ms()
{
    // Seconds and nanoseconds become one number: 12 s and 345000000 ns give 12345 ms. As the clock
    // is shared, a time stamped in a child can be subtracted from one taken in the parent.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string read_file(const std::string &path)
{
    // A file that can't be opened gives the same empty string as an empty one. Callers rely on
    // this, since a process may end between being listed in /proc and being read.
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "re")) {
        char buf[4096];
        // Read until fread returns nothing instead of by size, since files under /proc report a
        // size of 0.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// A number of a task's status (`task`: PID/task/TID).
long task_number(const std::string &task, const char *key)
{
    const std::string text = read_file("/proc/" + task + "/status");
    // The leading newline ties the key to the start of a line. Without it
    // "voluntary_ctxt_switches" would also be found inside "nonvoluntary_ctxt_switches".
    const size_t at = text.find(std::string("\n") + key + ":");
    // The 2 skips the newline and the colon, and atol passes over the tab after them. A missing
    // key, or a task already gone, counts as 0.
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + std::strlen(key) + 2);
}

// Context switches of every thread of a process: each is a wake-up.
long switches(pid_t pid)
{
    long n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::to_string(pid) + "/task/" + e->d_name;
        n += task_number(task, "voluntary_ctxt_switches") + task_number(task, "nonvoluntary_ctxt_switches");
    }
    closedir(d);
    return n;
}

std::string comm_of(pid_t pid)
{
    // The kernel ends the name with a newline, which has to go before main can compare it with
    // "zozerode-scan".
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

// The daemon's children: its client processes and its printer reader.
std::vector<pid_t> records_of_user(pid_t parent)
{
    // Matches on the parent's pid alone, so grandchildren are left out, and so is the daemon
    // itself, which main therefore measures separately.
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent *e = readdir(proc)) {
        // Names that aren't numbers, such as "self" or "meminfo", become 0 here and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last one. In "42 (a) b) S 7" the text parsed is " S 7":
        // state S, parent 7.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        // Zombies keep their parent's pid until reaped but hold no sockets and don't run, so they
        // would only dilute the averages.
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z')
            out.push_back(pid);
    }
    closedir(proc);
    return out;
}

// The socket inodes of a process.
std::set<unsigned long> socket_inodes(pid_t pid)
{
    // A set, so a socket that one process holds under two descriptors counts once. A directory
    // that can't be opened leaves it empty.
    std::set<unsigned long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char target[64] = "";
        // readlink doesn't end the text with a zero; the zeroed buffer and the byte held back do.
        // Only links like "socket:[5011]" parse, so files and pipes drop out.
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
            out.insert(inode);
    }
    closedir(d);
    return out;
}

// The connections to the scheduler's socket, by the inode of their client
// end: the peers of the scheduler's accepted sockets, as ss tells them.
std::set<unsigned long> scheduler_peers(const std::string &cups_socket)
{
    std::set<unsigned long> peers;
    FILE *ss = popen("ss -xn 2>/dev/null", "r");
    if (!ss)
        return peers;
    char line[1024];
    while (std::fgets(line, sizeof line, ss)) {
        char netid[16], state[16], local[512], peer[512];
        unsigned long rq = 0, sq = 0, local_port = 0, peer_port = 0;
        // A line such as "u_str ESTAB 0 0 /run/cups/cups.sock 5012 * 5011" yields 5011, the
        // client's end. The heading fails at the first number, and sockets bound to other paths
        // fail the comparison. Each width is one less than its array, for the closing zero.
        if (std::sscanf(line, "%15s %15s %lu %lu %511s %lu %511s %lu", netid, state, &rq, &sq, local, &local_port,
                        peer, &peer_port) == 8 &&
            cups_socket == local)
            peers.insert(peer_port);
    }
    pclose(ss);
    return peers;
}

// Subscriptions the scheduler holds, by the user who made them.
std::map<std::string, int> subscriptions_by_owner()
{
    std::map<std::string, int> owners;
    ipp_t *request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    // False asks for the subscriptions of all users, not just those of the requesting one.
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t *answer = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    // The answer is one flat list in which each subscription brings its own owner attribute, so
    // counting those counts subscriptions. Separators between groups have no name, hence the null
    // test before strcmp. With no answer the loop doesn't run and the map stays empty.
    for (ipp_attribute_t *a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer))
        if (ippGetName(a) && std::strcmp(ippGetName(a), "notify-subscriber-user-name") == 0)
            ++owners[ippGetString(a, 0, nullptr)];
    ippDelete(answer);
    return owners;
}

// A subscription of root's own to printer events, made and cancelled: its
// id, or the scheduler's refusal.
std::string root_subscribes(double &ms)
{
    const double start = now_ms();
    ipp_t *request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr, "printer-added");
    // The lease, in seconds, lets the scheduler drop the subscription by itself if the cancel
    // below doesn't get through.
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 60);
    ipp_t *answer = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    // Stopped before the cancel, so that the time covers the creation only.
    ms = now_ms() - start;
    ipp_attribute_t *id = ippFindAttribute(answer, "notify-subscription-id", IPP_TAG_INTEGER);
    std::string result = id ? "subscription " + std::to_string(ippGetInteger(id, 0)) : cupsLastErrorString();
    if (id) {
        ipp_t *cancel = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", ippGetInteger(id, 0));
        ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
        ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, cancel, "/"));
    }
    // `id` points into the answer, which therefore has to outlive the cancel request built from
    // it.
    ippDelete(answer);
    return result;
}

// What a session reports: served (its list came), then told (the queue
// added was announced), each with the time.
struct report {
    // Sent as raw bytes through one pipe shared by all sessions. At 16 bytes it is far below
    // PIPE_BUF, so each write is atomic and records of different sessions don't mix.
    int32_t index = 0;
    int32_t kind = 0; // 1 served, 2 told, -1 failed
    double at = 0;
};

// Runs in a forked child and doesn't return: each path ends in _exit, which keeps the child out of
// main's fork loop and from flushing stdio buffers copied from the parent.
void session(int index, uid_t uid, gid_t gid, int out, double give_up_ms)
{
    // The user id goes last, because once it is given up the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(1);
    // Starts out as a failure, so the early exit below can send it as it stands.
    report r{index, -1, 0};
    auto c = zclient::connection::open();
    if (!c || c->handshake(PROTO_VERSION, HANDSHAKE_REQUIRED | HANDSHAKE_JOB_IDS, 120000) != 0 ||
        !c->printer_list(1, 120000)) {
        (void)!write(out, &r, sizeof r);
        _exit(0);
    }
    r.kind = 1;
    // Stamped here and not when main reads it, so time spent waiting in the pipe isn't counted.
    r.at = now_ms();
    (void)!write(out, &r, sizeof r);
    while (now_ms() < give_up_ms) {
        // The timeout is what remains until the deadline, but at least 1 ms: with 0.4 ms left it
        // is 1, not 0.
        auto m = c->read(static_cast<int>(std::max(1.0, give_up_ms - now_ms())));
        if (!m)
            break;
        size_t used = 0;
        // Other messages, and printers of other names, are read and passed over. After the one
        // awaited, or when a read gives nothing, the session stops reading but keeps its
        // connection.
        if (m->header.cmd == CMD_PRINTER_PLUGGED) {
            auto p = zclient::parse_printer_info(m->payload, used);
            if (p && p->name == ADDED_QUEUE) {
                r.kind = 2;
                r.at = now_ms();
                (void)!write(out, &r, sizeof r);
                break;
            }
        }
    }
    // Held open until the bench ends it.
    pause();
    _exit(0);
}

bool read_report(int fd, report &r, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // False on a timeout, a poll error or a short read. Once all writers are gone poll still
    // returns 1, but read gives 0 bytes, which is false as well.
    return poll(&p, 1, timeout_ms) == 1 && read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

} // namespace

// The phases build on one another: accounts, sessions served, idle counts, then the added queue.
// The sessions must stay alive throughout, so they are ended only after the last figures are
// printed.
int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DAEMON_PID CUPS_SOCKET [SESSIONS [IDLE_S]]\n", argv[0]);
        return 2;
    }
    // Line buffering puts each result out as soon as its phase ends, even when stdout is a file or
    // a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const pid_t daemon = static_cast<pid_t>(std::atol(argv[1]));
    const std::string cups_socket = argv[2];
    const int sessions = argc > 3 ? std::atoi(argv[3]) : 500;
    const int idle_s = argc > 4 ? std::atoi(argv[4]) : 20;

    // Has to come before the forks, as session i takes its user and group from entry i.
    const auto made = bench_users(sessions);
    if (!made) {
        std::fprintf(stderr, "unable to make the accounts zozerode-bench-N\n");
        return 1;
    }
    const auto &users = *made;
    // Clears away a queue left by an earlier run, since otherwise lpadmin would modify it instead
    // of adding one. The answer is dropped: usually there is nothing to delete.
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, [] {
        ipp_t *r = ippNewRequest(IPP_OP_CUPS_DELETE_PRINTER);
        char uri[256];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                         "/printers/%s", ADDED_QUEUE);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        return r;
    }(), "/admin/"));

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return 1;
    const double start = now_ms();
    const double give_up = start + 600000;
    std::vector<pid_t> kids;
    for (int i = 0; i < sessions; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            // Doesn't return, so the child never goes on to fork sessions of its own.
            session(i, users[static_cast<size_t>(i)].first, users[static_cast<size_t>(i)].second, pipe_fds[1],
                    give_up);
        }
        // A failed fork gives -1, which must stay out of the list: kill(-1, SIGTERM) at the end
        // would signal every process the bench may signal.
        if (pid > 0)
            kids.push_back(pid);
    }
    // With the parent's copy closed, the pipe reports its end once no session is left, instead of
    // waiting out the timeout.
    close(pipe_fds[1]);
    int served = 0, failed = 0;
    double last_served = start;
    report r;
    // Ends when every session has reported, or after 180 s without a report. The queue isn't added
    // yet, so a kind other than 1 can only be a failure.
    while (served + failed < sessions && read_report(pipe_fds[0], r, 180000)) {
        if (r.kind == 1) {
            ++served;
            // Reports may arrive in another order than their times, so the latest is sought, not
            // the last read.
            last_served = std::max(last_served, r.at);
        } else {
            ++failed;
        }
    }
    std::printf("%d sessions of %d users: %d served (the last after %.0f ms), %d refused or failed\n", sessions,
                sessions, served, last_served - start, failed);

    // Idle: what the service holds of the scheduler's, and its wake-ups.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Listed once and used for both counts, so that each difference has its starting value.
    std::vector<pid_t> processes = records_of_user(daemon);
    std::map<pid_t, long> before;
    for (pid_t p : processes)
        before[p] = switches(p);
    const long daemon_before = switches(daemon);
    const double idle_start = now_ms();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    // The measured time is the divisor, not IDLE_S, since the sleep may run over.
    const double idle_secs = (now_ms() - idle_start) / 1000;
    long session_wakes = 0, reader_wakes = 0;
    int session_processes = 0;
    pid_t reader = 0;
    for (pid_t p : processes) {
        const long d = switches(p) - before[p];
        // Only the process name tells the printer reader from the client processes; all other
        // children count as the latter.
        if (comm_of(p) == "zozerode-scan") {
            reader = p;
            reader_wakes += d;
        } else {
            ++session_processes;
            session_wakes += d;
        }
    }
    const long daemon_wakes = switches(daemon) - daemon_before;
    const std::set<unsigned long> peers = scheduler_peers(cups_socket);
    int session_connections = 0, reader_connections = 0, daemon_connections = 0;
    for (pid_t p : processes)
        for (unsigned long inode : socket_inodes(p))
            if (peers.count(inode))
                ++(p == reader ? reader_connections : session_connections);
    // The daemon isn't among its own children, so its sockets are matched against the same peers
    // here.
    for (unsigned long inode : socket_inodes(daemon))
        if (peers.count(inode))
            ++daemon_connections;
    // For example, 1000 switches by 500 processes in 20 s make 0.1 a second each. With no client
    // processes the rate is given as 0 instead of dividing by zero.
    std::printf("idle for %.0f s: %d client processes wake %.3f times a second each (%ld in all); the reader "
                "%.2f a second; the daemon %.2f a second\n",
                idle_secs, session_processes, session_processes ? session_wakes / idle_secs / session_processes : 0.0,
                session_wakes, reader_wakes / idle_secs, daemon_wakes / idle_secs);
    std::printf("scheduler's connections held: client processes %d, reader %d, daemon %d (of %zu in all)\n",
                session_connections, reader_connections, daemon_connections, peers.size());
    std::string owners;
    for (const auto &[owner, n] : subscriptions_by_owner())
        owners += " " + owner + " " + std::to_string(n);
    std::printf("scheduler's subscriptions, by owner:%s\n", owners.empty() ? " none" : owners.c_str());

    // A queue added: every session told, and root served meanwhile.
    const double added_at = now_ms();
    const int added = std::system(("lpadmin -p " + std::string(ADDED_QUEUE) + " -E -v file:///dev/null").c_str());
    const double lpadmin_ms = now_ms() - added_at;
    // Starts once lpadmin has returned, while sessions may still be receiving the news. Their
    // reports wait in the pipe meanwhile, already stamped.
    const double lpstat_start = now_ms();
    const int lpstat = std::system("lpstat -p >/dev/null 2>&1");
    const double lpstat_ms = now_ms() - lpstat_start;
    double subscribe_ms = 0;
    const std::string subscribed = root_subscribes(subscribe_ms);
    int told = 0;
    // Starting from the time of adding makes the delay 0 ms when no session was told.
    double last_told = added_at;
    // Only served sessions can be told, so they set the target; 30 s without a report ends the
    // wait short of it.
    while (told < served && read_report(pipe_fds[0], r, 30000))
        if (r.kind == 2) {
            ++told;
            last_told = std::max(last_told, r.at);
        }
    std::printf("queue added (lpadmin %s, %.0f ms): %d of %d sessions told, the last after %.0f ms; meanwhile "
                "root's lpstat -p %s in %.0f ms, root's subscription: %s in %.0f ms\n",
                added == 0 ? "done" : "failed", lpadmin_ms, told, served, last_told - added_at,
                lpstat == 0 ? "answered" : "failed", lpstat_ms, subscribed.c_str(), subscribe_ms);

    // All are signalled before any is waited for, so they end side by side. SIGTERM, left at its
    // default, ends a session in pause().
    for (pid_t p : kids)
        kill(p, SIGTERM);
    for (pid_t p : kids)
        waitpid(p, nullptr, 0);
    (void)!std::system(("lpadmin -x " + std::string(ADDED_QUEUE) + " 2>/dev/null").c_str());
    return 0;
}
