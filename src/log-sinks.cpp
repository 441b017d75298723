// The logger's sinks (standard error, the journal's priorities, syslog, a
// file) and the escaping of outside text in a line.
#include "log.h"
#include "log-private.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Each writer here takes a finished text with its level and puts it out before returning, keeping
// no state of its own between calls. The journal and syslog writers turn the level into a priority
// through one shared mapping, while the plain stream and the file ignore it. Failures go
// unreported: the file writer simply drops what it cannot write.
void stderr_writer(int, const char *text, void *)
{
    std::fputs(text, stderr);
}

// The backslash is escaped too, so an escape in the result cannot be confused with one in the
// input: a newline becomes \x0a, a backslash \x5c. Bytes from 0x80 up pass unchanged, which keeps
// UTF-8 intact.
std::string log_escaped(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, since a signed char would put bytes from 0x80 up below 0x20 and index hex with a
    // negative number.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int log_syslog_priority(int level)
{
    switch (level) {
    case LEVEL_SERVICE: return LOG_NOTICE;
    case LEVEL_ERROR: return LOG_ERR;
    case LEVEL_WARNING: return LOG_WARNING;
    case LEVEL_INFO: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

void journal_writer(int level, const char *text, void *)
{
    // The journal reads a priority prefix on every line of the stream.
    const int priority = log_syslog_priority(level);
    for (std::string_view rest(text); !rest.empty();) {
        const size_t nl = rest.find('\n');
        // The newline stays with its line, so "a\nb" at priority 3 comes out as "<3>a\n<3>b".
        const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        std::fprintf(stderr, "<%d>%.*s", priority, static_cast<int>(line.size()), line.data());
        rest.remove_prefix(line.size());
    }
}

void syslog_priority_writer(int level, const char *text, void *)
{
    // Without this, the mapping's default would send such text as LOG_DEBUG.
    if (level == LEVEL_NONE)
        return;
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        --len;
    syslog(log_syslog_priority(level), "%.*s", static_cast<int>(len), text);
}

bool stderr_is_journal()
{
    // The service manager names the stream it connected, as "device:inode".
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    // The %c catches trailing text: "8:12x" converts three items and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2)
        return false;
    struct stat st {};
    // The variable is inherited, so it still names the journal's stream after standard error is
    // redirected; comparing the descriptor itself tells.
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void file_writer(int, const char *text, void *target)
{
    const auto *t = static_cast<const log_file_target *>(target);
    if (!t || !t->base_dir || !t->dir_prefix || !t->file_prefix)
        return;
    passwd pw{};
    passwd *found = nullptr;
    char pwbuf[4096];
    // A user without an entry gives 0 with `found` null.
    if (getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found || !pw.pw_name ||
        !*pw.pw_name)
        return;

    char dir[4096];
    int n = std::snprintf(dir, sizeof dir, "%s/%s-%s", t->base_dir, t->dir_prefix, pw.pw_name);
    if (n <= 0 || n >= static_cast<int>(sizeof dir))
        return;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return;
    char path[4096];
    n = std::snprintf(path, sizeof path, "%s/%s-%s/%s-%llu.log", t->base_dir, t->dir_prefix,
                      pw.pw_name, t->file_prefix, static_cast<unsigned long long>(getpid()));
    if (n <= 0 || n >= static_cast<int>(sizeof path))
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    size_t left = std::strlen(text);
    // A write may take only part of the text.
    while (left > 0) {
        ssize_t w = write(fd, text, left);
        if (w <= 0)
            break;
        text += w;
        left -= static_cast<size_t>(w);
    }
    close(fd);
}
