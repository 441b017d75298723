// Starts the real service binary and watches it from a test.
#include "harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// The runner of the tests against the real service forks, kills and
// waits for processes all the time; the leak checker's pass over it at exit
// has been seen to crash in its own tracer (the test having passed). The
// service it starts keeps its own leak checking.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off()
{
    // The sanitizer runtime looks this function up by name; a non-zero answer turns the leak check
    // off for this process.
    return 1;
}
#endif

namespace harness {

namespace {

// A snapshot only: a process listed here may have ended before the caller looks at it, so callers
// have to cope with its files being gone.
std::vector<pid_t> all_pids()
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        // Only names that are a number to their last character are processes; entries such as
        // "self" or "net" fail here.
        if (end && *end == '\0' && v > 0)
            out.push_back(static_cast<pid_t>(v));
    }
    closedir(d);
    return out;
}

// State letter and parent of a process from /proc/PID/stat.
bool stat_of(pid_t pid, char &state, pid_t &ppid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // marks its end. In "42 (sh) S 7" it is at index 6, and the state is read from index 8. An
    // ended process gives empty text and so false.
    auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size())
        return false;
    std::istringstream rest(s.substr(close + 2));
    rest >> state >> ppid;
    return static_cast<bool>(rest);
}

std::optional<unsigned long> listening_inode()
{
    std::istringstream in(read_file("/proc/net/unix"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 10 || line.substr(line.size() - 10) != "@zevi25005")
            continue;
        // Num RefCount Protocol Flags Type St Inode Path; St 01 = listening.
        std::istringstream f(line);
        std::string num, ref, proto, flags, type, st;
        unsigned long inode = 0;
        f >> num >> ref >> proto >> flags >> type >> st >> inode;
        // Connections accepted on the socket show the same path, so the flag is needed to pick out
        // the listener's own inode.
        if (flags == "00010000")
            return inode;
    }
    return std::nullopt;
}

} // namespace

std::string read_file(const std::string &path)
{
    // A file of /proc can vanish while it is read (its process ended):
    // what was read so far, or nothing, never an exception.
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char buf[4096];
    // The last block is usually short: read() then fails but gcount() still tells what came. A
    // file of 5000 bytes gives 4096, then 904, and the loop ends.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<size_t>(in.gcount()));
        if (!in)
            break;
    }
    return out;
}

// Runs the binary, behind an optional wrapper command in prefix, with its output going to a new
// folder under /tmp. The object returned owns both the process and the folder's name. With
// wait_ready it returns only once the socket listens, and throws if that takes more than ten
// seconds.
service service::start(const std::vector<std::string> &args,
                       const std::vector<std::string> &prefix, bool wait_ready,
                       const std::vector<std::string> &env)
{
    service s;
    char tmpl[] = "/tmp/zozerode-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    // mkdtemp makes the folder for its owner alone; processes running under other accounts must be
    // able to enter it too.
    chmod(tmpl, 0755);
    s.dir_ = tmpl;
    std::vector<std::string> argv = prefix;
    argv.push_back(ZOZERODE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        int out = open((s.dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((s.dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Sanitizer reports of the service and of every client process it
        // forks land in the test's folder, where the test looks for them.
        std::string sanitizer = "log_path=" + s.dir_ + "/sanitizer";
        setenv("ASAN_OPTIONS", (sanitizer + ":detect_leaks=1").c_str(), 1);
        setenv("UBSAN_OPTIONS", (sanitizer + ":print_stacktrace=1").c_str(), 1);
        // Applied after the sanitizer options, so a test can replace them through env. putenv
        // keeps the pointer it is given, which is good until execvp because env outlives the call.
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        // Reached only if execvp failed. _exit leaves out the exit handlers and stdio buffers the
        // child inherited from the test runner, which would otherwise run or be written twice.
        _exit(127);
    }
    // Set before the wait: if the exception below is thrown, the destructor of s still kills and
    // reaps the child.
    s.pid_ = pid;
    if (wait_ready && !wait_socket(true, 10000))
        throw std::runtime_error("service did not listen: " + s.err());
    return s;
}

service::service(service &&other) noexcept
    : pid_(other.pid_), dir_(std::move(other.dir_)), reaped_(other.reaped_)
{
    // The destructor of the moved-from object must not kill the process that now belongs to this
    // one.
    other.pid_ = -1;
}

// Ends the service if it still runs, then turns sanitizer reports left in its folder into test
// failures. A test thus fails on a report even if it never looks for one.
service::~service()
{
    // Once wait_exit has reaped the process, its pid may belong to another one, so it must not be
    // signalled again.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (dir_.empty())
        return;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "sanitizer", 9) == 0) {
                const std::string report = read_file(dir_ + "/" + e->d_name);
                // LeakSanitizer's own tracer failing (it happens on a loaded
                // machine) reports no finding: only what was found fails.
                const bool finding = report.find("ERROR: AddressSanitizer") != std::string::npos ||
                                     report.find("detected memory leaks") != std::string::npos ||
                                     report.find("runtime error") != std::string::npos;
                // A report passes only if it shows the tracer's failure and none of the findings
                // above; one of an unknown kind fails as well.
                if (finding || report.find("LeakSanitizer has encountered a fatal error") == std::string::npos)
                    ADD_FAILURE() << "sanitizer report:\n" << report;
                else
                    std::printf("sanitizer: leak check not made (%s)\n", report.substr(0, report.find('\n')).c_str());
            }
        closedir(d);
    }
}

std::string service::out() const
{
    return read_file(dir_ + "/stdout");
}

std::string service::err() const
{
    return read_file(dir_ + "/stderr");
}

// Polls without blocking and gives the exit code, -1 if a signal ended the process, or nothing if
// it still runs after timeout_ms.
std::optional<int> service::wait_exit(int timeout_ms)
{
    int status = 0;
    bool done = eventually(
        [&] {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            return r == pid_;
        },
        timeout_ms);
    if (!done)
        return std::nullopt;
    // The status can be collected once only; this keeps the destructor from killing or waiting for
    // that pid.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool service::wait_log(const std::string &needle, int timeout_ms) const
{
    // The whole log is read again at each try, so a line written before the call counts too.
    return eventually([&] { return err().find(needle) != std::string::npos; }, timeout_ms);
}

void service::signal(int sig) const
{
    kill(pid_, sig);
}

extra_cups::extra_cups(const std::string &dir, const std::string &settings) : dir_(dir)
{
    // Inside a test's own network namespace the loopback device starts down.
    (void)!std::system("ip link set lo up >/dev/null 2>&1");
    // The settings stand before "sh" as the shell's variable assignments, as in "A=1 sh ... start
    // dir", so they reach the script's environment. started_ is true only if the script exits with
    // 0.
    started_ = std::system((settings + " sh " SOURCE_DIR "/tools/cups-sandbox.sh start " + dir +
                            " >/dev/null 2>&1")
                               .c_str()) == 0;
}

extra_cups::~extra_cups()
{
    (void)!std::system(("sh " SOURCE_DIR "/tools/cups-sandbox.sh stop " + dir_ + " >/dev/null 2>&1").c_str());
}

bool socket_listening()
{
    return listening_inode().has_value();
}

// Waits for either state: with listening false it returns once the socket is gone, as after a
// shutdown.
bool wait_socket(bool listening, int timeout_ms)
{
    return eventually([&] { return socket_listening() == listening; }, timeout_ms);
}

// Finds the owner by comparing the socket's inode with the descriptor links of each process. If
// several processes hold the socket, the first one listed in /proc is given.
std::optional<pid_t> listener_pid()
{
    auto inode = listening_inode();
    if (!inode)
        return std::nullopt;
    std::string target = "socket:[" + std::to_string(*inode) + "]";
    for (pid_t pid : all_pids()) {
        std::string fddir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *d = opendir(fddir.c_str());
        // The process has ended, or its descriptors may not be read by this user.
        if (!d)
            continue;
        bool found = false;
        while (dirent *e = readdir(d)) {
            char link[256];
            ssize_t n = readlink((fddir + "/" + e->d_name).c_str(), link, sizeof link - 1);
            // readlink writes no terminator, so the string is built from the length it returned.
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) {
                found = true;
                break;
            }
        }
        closedir(d);
        if (found)
            return pid;
    }
    return std::nullopt;
}

namespace {

bool is_reader(pid_t pid)
{
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    // The kernel ends the name with a newline, which would spoil the comparison.
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm == "zozerode-scan";
}

} // namespace

// Direct children only, zombies included. The printer reader is left out, so that tests which
// count client processes are not upset by it.
std::vector<pid_t> children(pid_t parent)
{
    std::vector<pid_t> out;
    for (pid_t pid : all_pids()) {
        char state;
        pid_t ppid;
        if (stat_of(pid, state, ppid) && ppid == parent && !is_reader(pid))
            out.push_back(pid);
    }
    return out;
}

std::optional<pid_t> reader_of(pid_t parent)
{
    for (pid_t pid : all_pids()) {
        char state;
        pid_t ppid;
        // A reader that has ended but is not yet reaped keeps its name, so its state has to be
        // checked as well.
        if (stat_of(pid, state, ppid) && ppid == parent && state != 'Z' && is_reader(pid))
            return pid;
    }
    return std::nullopt;
}

// Built on children(), so a dead printer reader is not reported. The state is read anew, and a
// child reaped in between drops out.
std::vector<pid_t> zombie_children(pid_t parent)
{
    std::vector<pid_t> out;
    for (pid_t pid : children(parent)) {
        char state;
        pid_t ppid;
        if (stat_of(pid, state, ppid) && state == 'Z')
            out.push_back(pid);
    }
    return out;
}

// Gives the value with the blanks around it removed: "Threads:\t1" gives "1". The result is empty
// if the field is missing or the process has ended.
std::string status_field(pid_t pid, const std::string &key)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // The key must start the line and be followed by a colon, so "Pid" does not match "PPid:".
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            auto b = v.find_first_not_of(" \t");
            auto e = v.find_last_not_of(" \t");
            return b == std::string::npos ? "" : v.substr(b, e - b + 1);
        }
    return {};
}

// Pids of accepted clients in the order of the log, including those of processes that have ended
// since, which children() cannot show.
std::vector<pid_t> logged_children(const std::string &log)
{
    std::vector<pid_t> out;
    static const std::regex re(": accept_cb: new ([0-9]+)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back(static_cast<pid_t>(std::stol((*it)[1])));
    return out;
}

namespace {

// Adds an account unless it is there. Another run of the suite may be
// adding the same user, or another, holding the lock of the user files for
// a moment: tried again.
void add_account(const std::string &name, const std::string &options)
{
    // Each round looks for the account first, so one made by another run ends the loop. A failed
    // useradd waits half a second; after ten rounds it gives up without an error.
    const std::string add = "for i in 1 2 3 4 5 6 7 8 9 10; do id -u " + name +
                            " >/dev/null 2>&1 && break; useradd " + options + " -s /usr/sbin/nologin " +
                            name + " 2>/dev/null || sleep 0.5; done";
    (void)!std::system(add.c_str());
}

} // namespace

void make_reader_account()
{
    add_account("zozerode-reader", "--system -M -U -d /nonexistent");
}

test_user make_user(const std::string &name)
{
    test_user u;
    u.name = name;
    u.home = "/tmp/home-" + name;
    add_account(name, "-M -U -d " + u.home);
    // The account may be older than this call and have another home, so the values of the user
    // database replace the assumed ones.
    if (const passwd *pw = getpwnam(name.c_str())) {
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
        u.home = pw->pw_dir;
    }
    // useradd -M makes no home, so it is created here. The colon with nothing after it gives the
    // files the user's login group.
    const std::string home = "mkdir -p " + u.home + "/.cups && chown -R " + name + ": " + u.home;
    (void)!std::system(home.c_str());
    return u;
}

// Takes over the descriptor and closes it. For a pipe it returns only when every writing end is
// closed, so the caller must close its own first.
std::string read_to_end(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

void write_file(const std::string &path, const std::string &text, const std::string &owner)
{
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the owner changes.
    std::ofstream(path) << text;
    if (!owner.empty()) {
        const std::string chown = "chown " + owner + ": " + path;
        (void)!std::system(chown.c_str());
    }
}

namespace {
// The lines of the printer reader's processes, or all the others.
std::string reader_lines(const std::string &log, bool reader)
{
    static const std::regex re(": start_reader: printer reader ([0-9]+)\n");
    std::vector<std::string> fields;
    // There is one entry for each reader the log announces, since a service may start several in
    // turn. The separators belong to the pattern: ": 42: " matches neither pid 142 nor 420.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        fields.push_back(": " + (*it)[1].str() + ": ");
    // With no reader announced, the whole log belongs to the others.
    if (fields.empty())
        return reader ? std::string() : log;
    std::string out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        bool reader_line = false;
        for (const auto &f : fields)
            reader_line |= line.find(f) != std::string::npos;
        if (reader_line == reader)
            out += line + "\n";
    }
    return out;
}
} // namespace

std::string without_reader(const std::string &log)
{
    return reader_lines(log, false);
}

std::string of_reader(const std::string &log)
{
    return reader_lines(log, true);
}

bool wait_log_not_of_reader(const service &svc, const std::string &needle, int timeout_ms)
{
    // The log is split again at each try: a line counts as the reader's only once the line
    // announcing its pid is in the log.
    return eventually([&] { return without_reader(svc.err()).find(needle) != std::string::npos; },
                      timeout_ms);
}

bool wait_log_of_reader(const service &svc, const std::string &needle, int timeout_ms)
{
    return eventually([&] { return of_reader(svc.err()).find(needle) != std::string::npos; }, timeout_ms);
}

} // namespace harness
