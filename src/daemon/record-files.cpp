// The daemon's files of its client processes.
//
// One file "client-PID" each, lines of a key, one blank and a value:
//   pid N, start N, uid N, gid N, user NAME, home PATH, groups [N ...],
//   server [NAME], port N, left N (when its process ended, seconds since
//   the epoch; only once it has), and one "job N" per open job.
#include "record-files.h"

#include "handles.h"
#include "log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string_view>

namespace {
// The lock on the records folder, held while the daemon runs.
unique_fd folder_lock;
} // namespace

const std::string &state_dir()
{
    static std::string dir = [] {
        const std::string d = runtime_dir();
        // Passed through by all, to the reattach socket; listed and written
        // by root alone. The records themselves are root's only.
        if (mkdir(d.c_str(), 0711) != 0 && errno != EEXIST) {
            LOGW("unable to keep records of client processes in %s: %s", d.c_str(), std::strerror(errno));
            return std::string();
        }
        struct stat st {};
        if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 022) != 0) {
            LOGW("unable to keep records of client processes in %s: not a folder of the service's own",
                 d.c_str());
            return std::string();
        }
        if ((st.st_mode & 0111) != 0111 && chmod(d.c_str(), (st.st_mode & 0700) | 0711) != 0)
            LOGW("unable to let client processes reach %s: %s", d.c_str(), std::strerror(errno));
        // One instance's alone while it runs: another (in a network
        // namespace of its own) never reads, takes over or cancels what a
        // running one keeps here.
        folder_lock.reset(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder_lock || flock(folder_lock.get(), LOCK_EX | LOCK_NB) != 0) {
            LOGW("the records folder %s is another running instance's: this one keeps no records, and its "
                 "client processes cannot reattach after a restart (give it a folder of its own: "
                 "RUNTIME_DIRECTORY=/run/zozerode-NAME)",
                 d.c_str());
            folder_lock.reset();
            return std::string();
        }
        return d;
    }();
    return dir;
}

void records_folder_let_go()
{
    folder_lock.reset();
}

std::string record_path(pid_t pid)
{
    // With no usable folder this would name a file in the root, so save_record and remove_record
    // test state_dir first.
    return state_dir() + "/client-" + std::to_string(pid);
}

void save_record(const client_record &r)
{
    if (state_dir().empty())
        return;
    std::ostringstream text;
    text << "pid " << r.pid << "\nstart " << r.start << "\nuid " << r.of.who.uid << "\ngid " << r.of.who.gid
         << "\nuser " << r.of.who.name << "\nhome " << r.of.who.home << "\ngroups";
    for (gid_t g : r.of.who.groups)
        text << ' ' << g;
    text << "\nserver " << r.of.server << "\nport " << r.of.port << '\n';
    if (r.left != 0)
        text << "left " << r.left << '\n';
    for (int job : r.jobs)
        text << "job " << job << '\n';
    const std::string body = text.str();
    const std::string path = record_path(r.pid), temp = path + ".new";
    unique_fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        LOGW("unable to write %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    const bool written = write(fd.get(), body.data(), body.size()) == static_cast<ssize_t>(body.size());
    fd.reset();
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        LOGW("unable to write %s: %s", path.c_str(), std::strerror(errno));
        unlink(temp.c_str());
    }
}

void remove_record(pid_t pid)
{
    if (!state_dir().empty())
        unlink(record_path(pid).c_str());
}

namespace {

// A whole decimal number from `low` to `high`, nothing else.
template <typename T>
bool whole_number(std::string_view text, T low, T high, T &out)
{
    T v{};
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (err != std::errc() || end != text.data() + text.size() || text.empty() || v < low || v > high)
        return false;
    out = v;
    return true;
}

bool no_blanks(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::optional<client_record> parse_record(std::string_view text, std::string &why)
{
    if (text.size() > RECORD_MAX_BYTES) {
        why = "more than " + std::to_string(RECORD_MAX_BYTES) + " bytes";
        return std::nullopt;
    }
    if (!text.empty() && text.back() != '\n') {
        why = "its last line unended";
        return std::nullopt;
    }
    client_record r;
    // Keys met so far, each but "job" once.
    static constexpr std::string_view keys[] = {"pid", "start", "uid", "gid", "user", "home",
                                                "groups", "server", "port", "left"};
    bool seen[std::size(keys)] = {};
    for (size_t line_no = 1; !text.empty(); ++line_no) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        auto wrong = [&](const std::string &what) {
            why = "line " + std::to_string(line_no) + ": " + what;
            return std::nullopt;
        };
        if (line.size() > RECORD_LINE_MAX)
            return wrong("more than " + std::to_string(RECORD_LINE_MAX) + " bytes");
        const size_t blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (key == "job") {
            int job = 0;
            if (!whole_number(value, 1, INT32_MAX, job))
                return wrong("a job that cannot be");
            if (r.jobs.size() >= RECORD_MAX_JOBS)
                return wrong("more than " + std::to_string(RECORD_MAX_JOBS) + " jobs");
            if (!r.jobs.insert(job).second)
                return wrong("job " + std::to_string(job) + " twice");
            continue;
        }
        size_t k = 0;
        while (k < std::size(keys) && keys[k] != key)
            ++k;
        if (k == std::size(keys))
            return wrong("an unknown key");
        if (seen[k])
            return wrong("'" + std::string(key) + "' twice");
        seen[k] = true;
        bool good = true;
        if (key == "pid") {
            good = whole_number(value, 1, INT32_MAX, r.pid);
        } else if (key == "start") {
            good = whole_number<uint64_t>(value, 1, UINT64_MAX, r.start);
        } else if (key == "uid") {
            good = whole_number<uid_t>(value, 0, UINT32_MAX - 1, r.of.who.uid);
        } else if (key == "gid") {
            good = whole_number<gid_t>(value, 0, UINT32_MAX - 1, r.of.who.gid);
        } else if (key == "user") {
            good = !value.empty() && no_blanks(value);
            r.of.who.name = value;
        } else if (key == "home") {
            good = value.empty() || value.front() == '/';
            r.of.who.home = value;
        } else if (key == "groups") {
            for (std::string_view rest = value; good && !rest.empty();) {
                const size_t sp = rest.find(' ');
                gid_t g = 0;
                good = whole_number<gid_t>(rest.substr(0, sp), 0, UINT32_MAX - 1, g) &&
                       r.of.who.groups.size() < 65536;
                r.of.who.groups.push_back(g);
                rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
            }
        } else if (key == "server") {
            good = value.empty() || server_name_ok(value);
            r.of.server = value;
        } else if (key == "port") {
            good = whole_number(value, 0, 65535, r.of.port);
        } else if (key == "left") {
            good = whole_number<int64_t>(value, 1, INT64_MAX, r.left);
        }
        if (!good)
            return wrong("a " + std::string(key) + " that cannot be");
    }
    // A record of an earlier version has no start time: its process is
    // watched until it ends, never let reattach.
    for (std::string_view required : {"pid", "uid", "gid", "user"}) {
        size_t k = 0;
        while (keys[k] != required)
            ++k;
        if (!seen[k]) {
            why = "no " + std::string(required);
            return std::nullopt;
        }
    }
    return r;
}

std::optional<client_record> load_record(const std::string &path, std::string &why)
{
    // Only root can put a file here; still, a FIFO is not waited on, a
    // link not followed and a device not read.
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        why = errno == ELOOP ? "a link" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return std::nullopt;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > RECORD_MAX_BYTES) {
        why = "more than " + std::to_string(RECORD_MAX_BYTES) + " bytes";
        return std::nullopt;
    }
    // One byte more than the bound, to see a file that grew meanwhile.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (ssize_t n; got < text.size() && (n = read(fd.get(), text.data() + got, text.size() - got)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = std::strerror(errno);
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return parse_record(text, why);
}
