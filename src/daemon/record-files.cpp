// The daemon's files of its client processes.
#include "record-files.h"

#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// The folder of the records: the service manager's runtime folder, or
// /run/zozerode; empty when it cannot be used (logged once).
const std::string &state_dir()
{
    // Runs on the first call only; the folder, or the empty string of a failure, then holds for
    // the life of the process.
    static std::string dir = [] {
        std::string d = "/run/zozerode";
        // The variable may list several folders separated by colons, and the first is used:
        // /run/a:/run/b gives /run/a. A value that is not an absolute path is ignored.
        if (const char *runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime == '/')
            d = std::string(runtime).substr(0, std::string(runtime).find(':'));
        if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
            LOGW("unable to keep records of client processes in %s: %s", d.c_str(), std::strerror(errno));
            return std::string();
        }
        struct stat st {};
        // A folder that already existed is accepted above, so it is checked here. lstat does not
        // follow a symbolic link, and any permission for group or others refuses the folder: 0750
        // & 077 leaves 050, 0700 leaves 0.
        if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077) != 0) {
            LOGW("unable to keep records of client processes in %s: not a folder of the service's own",
                 d.c_str());
            return std::string();
        }
        return d;
    }();
    return dir;
}

std::string record_path(pid_t pid)
{
    // With no usable folder this would name a file in the root, so save_record and remove_record
    // test state_dir first.
    return state_dir() + "/client-" + std::to_string(pid);
}

// Writes a client process's record anew: its owner and its open jobs.
void save_record(pid_t pid, const owner &of, const std::set<int> &jobs)
{
    if (state_dir().empty())
        return;
    std::ostringstream text;
    text << "pid " << pid << "\nuid " << of.who.uid << "\ngid " << of.who.gid << "\nuser "
         << of.who.name << "\nhome " << of.who.home << "\ngroups";
    for (gid_t g : of.who.groups)
        text << ' ' << g;
    text << "\nserver " << of.server << "\nport " << of.port << '\n';
    for (int job : jobs)
        text << "job " << job << '\n';
    const std::string body = text.str();
    // Written beside the record and renamed over it, so a reader finds the old text or the whole
    // new one; a failure leaves the old record in place.
    const std::string path = record_path(pid), temp = path + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGW("unable to write %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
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

// Reads a record written by save_record; false for one that is damaged.
bool load_record(const std::string &path, pid_t &pid, owner &of, std::set<int> &jobs)
{
    // Adds to `of.who.groups` and `jobs` and sets fields before the outcome is known, so callers
    // pass fresh objects and drop them on false. A file that cannot be opened gives no lines and
    // so returns false.
    std::ifstream in(path);
    std::string line;
    bool have_pid = false, have_uid = false, have_gid = false;
    for (int lines = 0; std::getline(in, line); ++lines) {
        // Leaves room for the 65536 jobs that handle_record allows and for the lines before them.
        if (lines > 70000 || line.size() > 8192)
            return false;
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "pid") {
            long v = 0;
            have_pid = static_cast<bool>(fields >> v) && v > 0 && v <= INT32_MAX;
            pid = static_cast<pid_t>(v);
        } else if (key == "uid") {
            unsigned long v = 0;
            have_uid = static_cast<bool>(fields >> v) && v <= UINT32_MAX;
            of.who.uid = static_cast<uid_t>(v);
        } else if (key == "gid") {
            unsigned long v = 0;
            have_gid = static_cast<bool>(fields >> v) && v <= UINT32_MAX;
            of.who.gid = static_cast<gid_t>(v);
        } else if (key == "user") {
            fields >> of.who.name;
        } else if (key == "home") {
            fields >> of.who.home;
        } else if (key == "groups") {
            unsigned long g = 0;
            while (fields >> g && of.who.groups.size() < 65536)
                of.who.groups.push_back(static_cast<gid_t>(g));
        } else if (key == "server") {
            std::string s;
            fields >> s;
            of.server = server_name_ok(s) ? s : "";
        } else if (key == "port") {
            fields >> of.port;
        } else if (key == "job") {
            int job = 0;
            if (fields >> job && job > 0 && jobs.size() < 65536)
                jobs.insert(job);
        }
    }
    // Only the identity is required: a process may have ended before it reported a scheduler or a
    // job.
    return have_pid && have_uid && have_gid;
}

