// Starts the real service binary and watches it from a test.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace harness {

/// One started service process with its standard output and error in files.
class service {
public:
    /// Starts ZOZERODE_BIN with `args`, run through `prefix` (a command
    /// that execs its arguments) when given. With `wait_ready` it waits
    /// until the socket listens.
    /// `env` holds "NAME=value" settings added to the service's environment.
    static service start(const std::vector<std::string> &args,
                         const std::vector<std::string> &prefix = {}, bool wait_ready = true,
                         const std::vector<std::string> &env = {});
    service(service &&other) noexcept;
    service &operator=(service &&) = delete;
    ~service();

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    /// Exit status, or -1 when it died of a signal; nothing on time-out.
    std::optional<int> wait_exit(int timeout_ms);
    /// Waits until standard error contains `needle`.
    bool wait_log(const std::string &needle, int timeout_ms) const;
    void signal(int sig) const;

private:
    service() = default;
    pid_t pid_ = -1;
    std::string dir_;
    bool reaped_ = false;
};

/// A private scheduler of a test's own, stopped when the test ends however
/// it ends. `settings` are environment settings for cups-sandbox.sh start.
class extra_cups {
public:
    extra_cups(const std::string &dir, const std::string &settings);
    ~extra_cups();
    extra_cups(const extra_cups &) = delete;
    extra_cups &operator=(const extra_cups &) = delete;
    bool started() const { return started_; }

private:
    std::string dir_;
    bool started_ = false;
};

/// True when the service's abstract socket listens in this network namespace.
bool socket_listening();
/// Waits for the socket to listen (or, with `listening` false, to go away).
bool wait_socket(bool listening, int timeout_ms);
/// The process holding the listening socket, if any.
std::optional<pid_t> listener_pid();
/// Children of `parent` that are zombies.
std::vector<pid_t> zombie_children(pid_t parent);
/// The daemon's printer reader, while it runs.
std::optional<pid_t> reader_of(pid_t parent);
/// Processes whose parent is `parent`, but for the printer reader.
std::vector<pid_t> children(pid_t parent);
/// One line of /proc/PID/status ("Uid", "Gid", "Groups"), without the key.
std::string status_field(pid_t pid, const std::string &key);
/// The pids of every "new PID" line in a service log, in order.
std::vector<pid_t> logged_children(const std::string &log);
/// The lines of a log at debug level but those of the printer reader.
std::string without_reader(const std::string &log);
/// The printer reader's lines of a log at debug level.
std::string of_reader(const std::string &log);
/// Waits for `needle` in the service's log but for the printer reader's lines.
bool wait_log_not_of_reader(const service &svc, const std::string &needle, int timeout_ms);
/// Waits for `needle` among the printer reader's lines of the service's log.
bool wait_log_of_reader(const service &svc, const std::string &needle, int timeout_ms);

/// A throw-away account of the tests, with a home in the test's own /tmp
/// (made when missing, with an empty ~/.cups).
struct test_user {
    std::string name, home;
    uid_t uid = 0;
    gid_t gid = 0;
};
test_user make_user(const std::string &name);
/// The printer reader's system account, as the package makes it.
void make_reader_account();
/// Everything a descriptor gives until its end, which is then closed.
std::string read_to_end(int fd);
/// Writes a file, owned by `owner` when given.
void write_file(const std::string &path, const std::string &text, const std::string &owner = "");

/// Runs `body` in a process that has become `u`; its exit status is what
/// `body` returns (90 when it could not become `u`).
template <typename Body>
pid_t as_user(const test_user &u, Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0)
            _exit(90);
        _exit(body());
    }
    return pid;
}
std::string read_file(const std::string &path);
/// Polls `pred` every 10 ms until it is true or the time is up.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms);

} // namespace harness

#include <chrono>
#include <thread>

template <typename Pred>
bool harness::eventually(Pred pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
