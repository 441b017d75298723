// Service process: options, banner, logger, the image libraries, signals
// and the event loop, which the daemon and each client process it forks
// run.
#include "loop.h"

#include "bounds.h"
#include "client/client.h"
#include "client/offers.h"
#include "daemon/daemon.h"
#include "devs.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "net.h"
#include "handles.h"
#include "notify.h"
#include "page.h"
#include "reader/reader.h"
#include "tiff-wrapper.h"

#include <cups/cups.h>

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

// Takes the service from its options to its shutdown. main reads the environment and the command
// line into process-wide settings, takes the instance lock, sets up the logger and the image
// libraries, goes to the background if asked, and only then creates the event base that the signal
// handlers and daemon_start work with. Forked processes come back into the same main and loop, so
// `role` decides which of them announces the start and which ending each one runs. The signal
// callbacks do little themselves: stopping means breaking the loop and letting main clean up.
event_base *ev_base = nullptr;
process_role role = process_role::daemon;

namespace {

constexpr const char *PRODUCT_NAME = "Quorvane";
constexpr const char *SERVICE_NAME = "zozerode";
// An error line starts with "E: ", then the time, the process id and the function. A directive
// that the logger does not know would make init_logger fail and stop the start.
constexpr const char *LINE_FORMAT = "%v: %D: %P: %F: %m%n";

// The scheduler the CUPS library would use, asked in a child of its own:
// the library keeps what it read of the environment and its configuration
// once asked, and the daemon's printer reader and client processes must
// each read them afresh, in their own environments.
std::string scheduler_named()
{
    int fds[2];
    // Each failure here ends in "?", since the name is only wanted for a log line.
    if (pipe(fds) != 0)
        return "?";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const char *server = cupsServer();
        (void)!write(fds[1], server, std::strlen(server));
        // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the
        // parent, which would otherwise run or be written twice.
        _exit(0);
    }
    // The parent's copy of the write end must go before the reading starts; while it is open, read
    // would never report the end of the pipe.
    close(fds[1]);
    std::string name;
    char buf[256];
    // A failed fork gives -1 and skips the loop. The size is checked before each read, so the name
    // stays below 1024 + 256 bytes.
    for (ssize_t n; child > 0 && name.size() < 1024 && (n = read(fds[0], buf, sizeof buf)) > 0;)
        name.append(buf, static_cast<size_t>(n));
    // Closing the read end before waiting keeps a child that is still writing a long name from
    // blocking for good; waitpid then collects it, so that no zombie remains.
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return name.empty() ? "?" : log_escaped(name);
}

void print_usage(FILE *stream, const char *program)
{
    // Asked-for help goes to stdout, help after a mistake to stderr. The defaults and ranges are
    // plain text, not read from the settings, so a change to a limit has to be made here too. The
    // text is a printf format whose one %s takes the program's name; a literal percent sign would
    // have to be doubled.
    std::fprintf(stream,
                 "Usage: %s [OPTIONS]\n"
                 "\t-D           Run non-daemon mode (daemon is default).\n"
                 "\t-v LEVEL     Set debug message output level.\n"
                 "\t             Levels: debug, info, warning, error, none.\n"
                 "\t-j N         Requests to CUPS in flight at most while the printers\n"
                 "\t             are read (1 to 32, default 4).\n"
                 "\t--printers WHICH\n"
                 "\t             Printers a session is offered: all (the default),\n"
                 "\t             default (the user's default printer only), or queue\n"
                 "\t             names and patterns such as 'office-*,lab/draft';\n"
                 "\t             by group: '@staff=default;@lab=lab-*;all' (the first\n"
                 "\t             rule for one of the user's groups, or for all, holds).\n"
                 "\t--own-scans  Every client process reads the printers itself instead\n"
                 "\t             of starting from the daemon's shared reading.\n"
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
                 "The manual: man 8 zozerode (README: /usr/share/doc/zozerode/README.md.gz).\n"
                 "Please, see README for details.\n\n",
                 program);
}

// After a setting's value that is wrong, whose line said why: where the
// options are, instead of all of them.
void print_usage_hint(const char *program)
{
    std::fprintf(stderr, "Try '%s --help' for the options.\n", program);
}

// Sets the page format named; false for an unknown name.
bool parse_page_format(const char *word)
{
    // The word must match exactly. An unknown one leaves the format set before it in place.
    if (std::strcmp(word, "hex") == 0)
        set_page_format(page_format::hex);
    else if (std::strcmp(word, "compact") == 0)
        set_page_format(page_format::compact);
    else
        return false;
    return true;
}

// The levels -v takes, by name.
struct level_entry {
    const char *word;
    int level;
};
// The numbers are those of the log_level enumeration. Level 1 has no word, so it cannot be chosen
// with -v, and log_level_name answers "?" for it.
constexpr level_entry log_levels[] = {{"debug", 5}, {"info", 4}, {"warning", 3},
                                      {"error", 2}, {"none", 0}, {"dump", 6}};

int parse_log_level(const char *word)
{
    for (const auto &e : log_levels)
        if (std::strcmp(word, e.word) == 0)
            return e.level;
    // -1 cannot be mistaken for a level, as "none" is 0. main also starts from -1 to mean that no
    // -v was given.
    return -1;
}

const char *log_level_name(int level)
{
    for (const auto &e : log_levels)
        if (e.level == level)
            return e.word;
    return "?";
}

int init_logger(logger *lgr, const char *format, int level)
{
    // Failures are printed straight to stderr, because the logger cannot carry them yet.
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
    // A negative level means that none was chosen. With ERROR (2) in its place, service lines (1)
    // and errors pass, while warnings (3) are dropped.
    log_set_level(lgr, level < 0 ? LEVEL_ERROR : level);
    // The first sink is standard error; main replaces it once it knows where the process will run.
    log_set_sink(lgr, stderr_writer, nullptr);
    return 0;
}

void sigint_cb(evutil_socket_t, short, void *)
{
    static constexpr char text[] = "\nCaught an interrupt signal\nWait for graceful shutdown\n";
    // Ties the message to its length without the terminator: whoever changes the text must change
    // the 55 too, or the build stops.
    static_assert(sizeof text - 1 == 55);
    std::fwrite(text, 1, sizeof text - 1, stdout);
    std::fflush(stdout);
    // libevent calls this from the loop, not inside the signal handler itself, which is why stdio
    // may be used above. It serves SIGINT and SIGTERM alike. The loop returns once this callback
    // is done, and main does the rest.
    event_base_loopbreak(ev_base);
}

// Signals whose default would end the service but that no one should use
// to stop it: ignored. USR1 and USR2 leave a line in the log.
event_ptr stray_signal_events[2];

void stray_signal_cb(evutil_socket_t sig, short, void *)
{
    LOGI("signal %s has no meaning to the service: ignored", sigabbrev_np(static_cast<int>(sig)));
}

// libevent's own messages go to the log at their level.
void libevent_log(int severity, const char *message)
{
    // A severity that matches none of the three named ones is logged as DEBUG.
    const int level = severity == EVENT_LOG_ERR    ? LEVEL_ERROR
                      : severity == EVENT_LOG_WARN ? LEVEL_WARNING
                      : severity == EVENT_LOG_MSG  ? LEVEL_INFO
                                                   : LEVEL_DEBUG;
    // The library's text is passed as an argument, never as the format, so a percent sign in it is
    // harmless. It is escaped first, and a null message becomes an empty one.
    LOG_AT(level, "libevent: %s", log_escaped(message ? message : "").c_str());
}

void ignore_stray_signals()
{
    static constexpr int ignored[] = {SIGHUP, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};
    for (int sig : ignored)
        std::signal(sig, SIG_IGN);
    // SIGRTMIN and SIGRTMAX are found at run time in glibc, so these signals cannot stand in the
    // constant array above.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        std::signal(sig, SIG_IGN);
    const int logged[] = {SIGUSR1, SIGUSR2};
    for (size_t i = 0; i < std::size(logged); ++i) {
        // Ignored first, watched second: if the event cannot be made or added, the signal still
        // does not end the process, and a warning is all that is lost. The event base must exist
        // by now.
        std::signal(logged[i], SIG_IGN);
        stray_signal_events[i].reset(event_new(ev_base, logged[i], EV_SIGNAL | EV_PERSIST, stray_signal_cb, nullptr));
        if (!stray_signal_events[i] || event_add(stray_signal_events[i].get(), nullptr) != 0)
            LOGW("unable to watch signal %s", sigabbrev_np(logged[i]));
    }
}

} // namespace

int main(int argc, char **argv)
{
    int daemon_mode = 1;
    int level = -1;
    int opt;
    // The environment first; the command line, read below, has the last word.
    if (const char *format = std::getenv("ZOZERODE_PAGE_FORMAT"); format && *format) {
        // A wrong word in the environment ends the start even when -f would have replaced it,
        // since it is checked before the options are read.
        if (!parse_page_format(format)) {
            std::fprintf(stderr, "ZOZERODE_PAGE_FORMAT: unknown page format '%s'\n", format);
            print_usage_hint(argv[0]);
            return 1;
        }
    }
    // The bounds, each with its range.
    struct bound_option {
        const char *name;
        // Both ends are allowed values. The upper ones also keep the narrowing casts in the
        // setters below from losing bits.
        uint64_t low, high;
        void (*set)(uint64_t);
    };
    // An option's place in this table is its number for getopt: "max-jobs" is at index 2 and comes
    // back as 1002. Adding a row is enough to add a bound to the parser.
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
    // Lies above the character codes used for the other options, so the two kinds cannot be
    // confused.
    constexpr int BOUND_BASE = 1000;
    std::vector<option> long_options = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"printers", required_argument, nullptr, 'P'},
        {"own-scans", no_argument, nullptr, 'O'},
    };
    for (size_t i = 0; i < std::size(bounds); ++i)
        long_options.push_back({bounds[i].name, required_argument, nullptr, BOUND_BASE + static_cast<int>(i)});
    // getopt_long finds the end of the table by this zero entry. The vector must not grow after
    // this, as its storage is handed over below.
    long_options.push_back({nullptr, 0, nullptr, 0});
    while ((opt = getopt_long(argc, argv, "Dv:j:f:h", long_options.data(), nullptr)) != -1) {
        if (opt >= BOUND_BASE && opt < BOUND_BASE + static_cast<int>(std::size(bounds))) {
            const bound_option &b = bounds[opt - BOUND_BASE];
            char *end = nullptr;
            // strtoull reports overflow through errno and does not clear it on success, so an
            // older value has to be removed first.
            errno = 0;
            const unsigned long long v = std::strtoull(optarg, &end, 10);
            // strtoull accepts "-1" and turns it into a huge number, hence the test for the sign.
            // `end` must have moved and reached the end of the text: "12x" stops at the x and is
            // refused, and so is a size with a suffix.
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || v < b.low || v > b.high) {
                std::fprintf(stderr, "--%s %s: must be a whole number from %llu to %llu\n", b.name, optarg,
                             static_cast<unsigned long long>(b.low),
                             static_cast<unsigned long long>(b.high));
                print_usage_hint(argv[0]);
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
        case 'P':
            // offers_parse gives back a reason only when it refuses the text; an empty result
            // means that the rules were taken.
            if (const auto wrong = offers_parse(optarg)) {
                std::fprintf(stderr, "--printers %s: %s\n", optarg, wrong->c_str());
                print_usage_hint(argv[0]);
                return 1;
            }
            break;
        case 'O':
            daemon_use_reader(false);
            break;
        case 'h':
            // Help and version leave before the instance lock is tried, so they also work while
            // the service is running.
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
    // business of it, nor of any client process; but the sockets that the
    // service manager holds for it.
    const unsigned passed = daemon_take_sockets();
    // With one socket passed, descriptor 3 is kept and closing starts at 4. This has to come
    // before the process opens descriptors of its own, which would be closed as well.
    close_range(STDERR_FILENO + 1 + passed, ~0U, 0);

    std::printf("\n%s version: %s\n", PRODUCT_NAME, PROGRAM_VERSION);
    std::printf("Build time: %s %s\n\n", __DATE__, __TIME__);

    // The logger is not set up yet, so a refusal goes to standard error, which at this point is
    // still that of whoever started the program.
    if (const int locked = daemon_lock(); locked != 0) {
        std::fputs(locked == -EACCES ? "Permission denied\n"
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
        // openlog keeps the pointer to the name instead of copying it, so the name must live as
        // long as the process, as this constant does.
        openlog(SERVICE_NAME, LOG_PID, LOG_DAEMON);
        log_set_sink(plgr, syslog_priority_writer, nullptr);
    } else if (stderr_is_journal()) {
        log_set_sink(plgr, journal_writer, nullptr);
    }

    // Set once the final sink is in place and before the event base is created, so that messages
    // from its creation reach the log too.
    event_set_log_callback(libevent_log);
    LOGI("libevent %s, CUPS library %d.%d.%d", event_get_version(), CUPS_VERSION_MAJOR, CUPS_VERSION_MINOR,
         CUPS_VERSION_PATCH);
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0) {
        std::fputs("Unable to load libjpeg\n", stderr);
        return 1;
    }

    if (daemon_mode) {
        std::fputs("Forking to background...\n", stdout);
        // Text still in the buffers would be lost: daemon() ends the parent without flushing, and
        // the child's standard streams then lead to /dev/null.
        std::fflush(stdout);
        std::fflush(stderr);
        // The parent exits with success inside this call, so whoever started the service does not
        // learn of later failures from its exit status; they show only in the log. The child
        // continues with / as its working directory.
        if (daemon(0, 0) != 0) {
            std::fprintf(stderr, "Failed to daemonize: %d\n", errno);
            return 1;
        }
    }

    // Created after daemon() has forked, because an event base carried across a fork would first
    // have to be reinitialised.
    ev_base = event_base_new();
    if (!ev_base) {
        LOGE("no free memory");
        return 1;
    }

    // Writing to a connection that the other side has closed then fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    ignore_stray_signals();

    // EV_PERSIST keeps the event active after it fires, so a second signal during the wait reaches
    // the callback too and does not end the process by default.
    event_ptr sigint_event(event_new(ev_base, SIGINT, EV_SIGNAL | EV_PERSIST, sigint_cb, nullptr));
    event_ptr sigterm_event(event_new(ev_base, SIGTERM, EV_SIGNAL | EV_PERSIST, sigint_cb, nullptr));
    if (!sigint_event || !sigterm_event || event_add(sigint_event.get(), nullptr) != 0 ||
        event_add(sigterm_event.get(), nullptr) != 0) {
        LOGE("unable to handle a signal");
        return 1;
    }

    if (daemon_start() != 0)
        return 1;
    // The printer reader, forked as the daemon starts, comes back here too:
    // the service's start is the daemon's to tell.
    if (role == process_role::daemon) {
        // Logged at level 1, so it appears at the default level but not with "none". The level
        // shown repeats the replacement of -1 by ERROR made in init_logger.
        LOGS("started: version %s, socket @%s, level %s, page format %s, CUPS at %s", PROGRAM_VERSION,
             daemon_socket_name(), log_level_name(level < 0 ? LEVEL_ERROR : level),
             page_format_in_use() == page_format::hex ? "hex" : "compact", scheduler_named().c_str());
        // Readiness is reported only after daemon_start has succeeded, so nobody is told of a
        // service that failed to start.
        notify_ready();
    }

    event_base_loop(ev_base, 0);

    // The role is read again after the loop, because a process forked while the loop ran also
    // arrives here and must not run the daemon's ending.
    if (role == process_role::client)
        client_process_end();
    else if (role == process_role::reader)
        reader_process_end();
    else
        daemon_stop();
    if (role == process_role::daemon)
        LOGS("stopped");
    // These two are released by hand, but the events for USR1 and USR2 are file-level objects that
    // outlive main, so freeing the event base here would leave them tied to a base that is gone.
    sigint_event.reset();
    sigterm_event.reset();
    // The libraries are closed in the reverse of the order in which they were opened.
    ljpeg_close();
    ltiff_close();
    return 0;
}
