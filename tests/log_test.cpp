// Logger: formats, level filter, directive expansion, hex dumps, errno, config reader.
#include "log-private.h"
#include "log.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each logger case sends messages through a sink that stores what it is handed, then compares the
// stored levels and texts with exact strings. The fixture initialises a logger, points it at its
// own store and destroys it after the case; format and level are left for each case to set, since
// nothing is delivered without a format. The later cases need no fixture: they swap the global
// logger for a local one, or call the config reader, the file and journal writers and the escaper
// directly, using temporary files where output or input lives on disk.
struct captured {
    // One entry per sink call, not per line of text: a hex dump of several rows arrives as a
    // single entry.
    std::vector<std::pair<int, std::string>> lines;
};

// `arg` is the pointer given to log_set_sink. The text is copied into a std::string, so entries
// stay valid after the call.
void capture_sink(int level, const char *text, void *arg)
{
    static_cast<captured *>(arg)->lines.emplace_back(level, text);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(log_init(&lgr), 0);
        log_set_sink(&lgr, capture_sink, &out);
    }
    // The logger holds a pointer to `out`, so it is destroyed here, before the members go away.
    void TearDown() override { log_destroy(&lgr); }

    logger lgr{};
    captured out;
};

TEST_F(LoggerTest, FormatRoomAndValidation)
{
    struct row {
        const char *format;
        int64_t room;
    };
    // Room is summed per directive, literals at their own length. %m counts 0, so the message's
    // length has to be added separately. The third row is %V 8, %t, %T and %l 24 each, %f 64 and
    // %% 1, which makes 145.
    const row rows[] = {
        {"%v: %D: %P: %F: %m%n", 1 + 2 + 24 + 2 + 24 + 2 + 64 + 2 + 0 + 1},
        {"plain", 5},
        {"%V%t%T%l%f%%", 8 + 24 + 24 + 24 + 64 + 1},
        {"", 0},
        {"abc%", -EINVAL},
        {"%x", -EINVAL},
        {"ok %q", -EINVAL},
    };
    for (const auto &r : rows)
        EXPECT_EQ(log_format_size(r.format), r.room) << r.format;
    EXPECT_EQ(log_format_size(nullptr), 0);

    ASSERT_EQ(log_set_format(&lgr, "[%m]%n"), 0);
    EXPECT_EQ(log_set_format(&lgr, "%x"), -EINVAL);
    lgr.level = LEVEL_DEBUG;
    log_msg(&lgr, LEVEL_ERROR, "f", 1, "fn", "kept %d", 1);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].second, "[kept 1]\n"); // the refused format left the old one
}

TEST_F(LoggerTest, LevelFilterAndNoFormat)
{
    log_set_level(&lgr, LEVEL_WARNING);
    // Without a format the call still returns 0, so only the empty store shows that nothing was
    // delivered.
    EXPECT_EQ(log_msg(&lgr, LEVEL_WARNING, "f", 1, "fn", "no format yet"), 0);
    EXPECT_TRUE(out.lines.empty());

    ASSERT_EQ(log_set_format(&lgr, "%v|%V|%m%n"), 0);
    EXPECT_EQ(log_msg(&lgr, LEVEL_WARNING, "f", 1, "fn", "equal"), 0);
    // A filtered message returns 0 just like a delivered one. SERVICE passes a WARNING filter that
    // stops INFO, hence two entries from three calls.
    EXPECT_EQ(log_msg(&lgr, LEVEL_INFO, "f", 1, "fn", "above"), 0);
    EXPECT_EQ(log_msg(&lgr, LEVEL_SERVICE, "f", 1, "fn", "service"), 0);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0].second, "W|WARNING|equal\n");
    EXPECT_EQ(out.lines[0].first, LEVEL_WARNING);
    EXPECT_EQ(out.lines[1].second, "S|SERVICE|service\n");

    // LEVEL_NONE silences even SERVICE messages.
    log_set_level(&lgr, LEVEL_NONE);
    log_msg(&lgr, LEVEL_SERVICE, "f", 1, "fn", "dropped");
    EXPECT_EQ(out.lines.size(), 2u);
}

TEST_F(LoggerTest, DirectivesExpand)
{
    ASSERT_EQ(log_set_format(&lgr, "%v%V|%P|%l|%f|%F|%%|%m%n"), 0);
    log_set_level(&lgr, LEVEL_DUMP);
    log_msg(&lgr, LEVEL_DUMP, "net", 42, "read_cb", "x=%s", "y");
    // LEVEL_NONE as a message's own level passes the filter, and %v and %V then expand to nothing,
    // so the line starts at the first bar.
    log_msg(&lgr, LEVEL_NONE, "net", 42, "read_cb", "zero");
    ASSERT_EQ(out.lines.size(), 2u);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(out.lines[0].second, "HDUMP|" + pid + "|42|net|read_cb|%|x=y\n");
    EXPECT_EQ(out.lines[1].second, "|" + pid + "|42|net|read_cb|%|zero\n");

    // Out-of-table levels make %v fail and nothing is delivered.
    EXPECT_EQ(log_msg(&lgr, -1, "net", 1, "f", "bad"), -EINVAL);
    EXPECT_EQ(out.lines.size(), 2u);

    // A function name beyond its reserved room is cut, never overrun.
    std::string longname(200, 'n');
    log_msg(&lgr, LEVEL_ERROR, "net", 1, longname.c_str(), "m");
    ASSERT_EQ(out.lines.size(), 3u);
    // The bars on both sides pin the kept part at exactly 64 of the 200 characters, the room %F
    // reserves.
    EXPECT_NE(out.lines[2].second.find("|" + std::string(64, 'n') + "|%|m\n"), std::string::npos);
}

TEST_F(LoggerTest, DateDirectiveShape)
{
    char buf[64];
    int n = log_expand(buf, sizeof buf, 'D', 2, "f", 1, "fn");
    // 10 for the date, a space, 8 for the time, a dot and 3 for milliseconds make 23. `buf` starts
    // uninitialised, so building the string from it relies on log_expand writing the terminator.
    ASSERT_EQ(n, 23);
    std::string s(buf);
    // yyyy.mm.dd hh:mm:ss.mmm
    for (size_t i : {4u, 7u})
        EXPECT_EQ(s[i], '.');
    EXPECT_EQ(s[10], ' ');
    EXPECT_EQ(s[13], ':');
    EXPECT_EQ(s[16], ':');
    EXPECT_EQ(s[19], '.');
}

TEST_F(LoggerTest, ServiceLineFormat)
{
    ASSERT_EQ(log_set_format(&lgr, "%v: %D: %P: %F: %m%n"), 0);
    log_set_level(&lgr, LEVEL_ERROR);
    log_msg(&lgr, LEVEL_ERROR, "image", 10, "image_to_rgb", "unknown type");
    ASSERT_EQ(out.lines.size(), 1u);
    const std::string &l = out.lines[0].second;
    EXPECT_EQ(l.substr(0, 3), "E: ");
    // Offset 26 skips the 3 characters of "E: " and the 23 of the date, which changes from run to
    // run.
    EXPECT_EQ(l.substr(26), ": " + std::to_string(getpid()) + ": image_to_rgb: unknown type\n");
}

TEST_F(LoggerTest, HexDumpRows)
{
    ASSERT_EQ(log_set_format(&lgr, "<%m>%n"), 0);
    log_set_level(&lgr, LEVEL_DUMP);
    std::vector<unsigned char> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(0x41 + i);
    // These cover the text column: 0x00, 0x7f and 0x80 print as dots, while 0x20 prints as itself.
    bytes[1] = 0x00;
    bytes[2] = 0x7f;
    bytes[3] = 0x80;
    bytes[4] = 0x20;

    log_dump(&lgr, LEVEL_DUMP, "net", 1, "fn", bytes.data(), 16, "%s", "");
    log_dump(&lgr, LEVEL_DUMP, "net", 1, "fn", bytes.data(), 17, "%s", "hdr");
    // With no bytes or a null pointer even the header is dropped, so four calls leave two entries.
    log_dump(&lgr, LEVEL_DUMP, "net", 1, "fn", bytes.data(), 0, "%s", "none");
    log_dump(&lgr, LEVEL_DUMP, "net", 1, "fn", nullptr, 4, "%s", "none");
    ASSERT_EQ(out.lines.size(), 2u);

    const std::string row0 = "<00000000  41 00 7f 80 20 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
                             "|A... FGHIJKLMNOP|>\n";
    EXPECT_EQ(out.lines[0].second, "<>\n" + row0);
    // The hex column is 48 wide: two groups of 23 and a gap of 2. One byte takes 2, leaving 46
    // blanks, and the text column pads its single Q with 15, so the closing bars line up.
    EXPECT_EQ(out.lines[1].second,
              "<hdr>\n" + row0 + "<00000010  51" + std::string(46, ' ') + "  |Q" +
                  std::string(15, ' ') + "|>\n");

    // Above the logger's level nothing is dumped.
    log_set_level(&lgr, LEVEL_DEBUG);
    log_dump(&lgr, LEVEL_DUMP, "net", 1, "fn", bytes.data(), 16, "%s", "");
    EXPECT_EQ(out.lines.size(), 2u);
}

TEST_F(LoggerTest, ErrnoIsLeftUnchanged)
{
    ASSERT_EQ(log_set_format(&lgr, "%m%n"), 0);
    log_set_level(&lgr, LEVEL_DUMP);
    unsigned char b[3] = {1, 2, 3};
    for (int e : {0, EBADF, ENOENT}) {
        errno = e;
        log_msg(&lgr, LEVEL_ERROR, "f", 1, "fn", "ok");
        EXPECT_EQ(errno, e);
        log_msg(&lgr, 99, "f", 1, "fn", "filtered");
        EXPECT_EQ(errno, e);
        log_dump(&lgr, LEVEL_DUMP, "f", 1, "fn", b, sizeof b, "%s", "");
        EXPECT_EQ(errno, e);
        // A refused format must not touch errno either. It also leaves "%m%n" in force for the
        // next round.
        log_set_format(&lgr, "%x");
        EXPECT_EQ(errno, e);
    }
}

TEST(LogMacro, PassesStemLineAndFunction)
{
    logger *saved = plgr;
    logger lgr{};
    ASSERT_EQ(log_init(&lgr), 0);
    captured out;
    log_set_sink(&lgr, capture_sink, &out);
    ASSERT_EQ(log_set_format(&lgr, "%f:%F:%m"), 0);
    log_set_level(&lgr, LEVEL_DEBUG);
    plgr = &lgr;
    LOGD("hello %d", 7);
    // Put back before the assertion, which returns on failure and would otherwise leave the global
    // pointing at a dead local.
    plgr = saved;
    ASSERT_EQ(out.lines.size(), 1u);
    // %f gives the source file's name without its extension; TestBody is the method GoogleTest
    // generates for a test's body.
    EXPECT_EQ(out.lines[0].second, "log_test:TestBody:hello 7");
    log_destroy(&lgr);
}

TEST(LogConfig, ReadsLevelFromSection)
{
    char path[] = "/tmp/logcfgXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct row {
        const char *text;
        int expected;
    };
    // Text without an equals sign is ignored in another section but refused in the one asked for.
    // A repeated key or section is refused even when the values agree. A number is not returned as
    // written: 3 reads back as 4, though 0 stays 0.
    const row rows[] = {
        {"[svc]\nlog level = debug\n", 5},
        {"; comment\n[other]\nanything\n[svc]  # trailing\n  log level=3 ;c\n", 4},
        {"[svc]\nlog level = 0\n", 0},
        {"[svc]\nother = 1\n", -ENOENT},
        {"[other]\nlog level = debug\n", -ENOENT},
        {"log level = debug\n[svc]\n", -EINVAL},
        {"[svc\nlog level = debug\n", -EINVAL},
        {"[svc]\nno equals\n", -EINVAL},
        {"[svc]\nlog level = loud\n", -EINVAL},
        {"[svc]\nlog level = info\nlog level = info\n", -EINVAL},
        {"[svc]\n[svc]\n", -EINVAL},
    };
    for (const auto &r : rows) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the reader opens the file.
        std::ofstream(path, std::ios::trunc) << r.text;
        EXPECT_EQ(log_read_config(path, "svc"), r.expected) << r.text;
    }
    unlink(path);
    EXPECT_EQ(log_read_config(path, "svc"), -ENOENT);
}

TEST(LogSinks, FileWriterAppendsPerProcessFile)
{
    char base[] = "/tmp/logbaseXXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    log_file_target target{base, "logs", "svc"};
    file_writer(LEVEL_ERROR, "one\n", &target);
    file_writer(LEVEL_ERROR, "two\n", &target);
    // A null target drops the text, which is why the file below holds two lines.
    file_writer(LEVEL_ERROR, "dropped\n", nullptr);

    passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // The directory carries the effective user's name and the file the process id.
    std::string dir = std::string(base) + "/logs-" + pw->pw_name;
    std::string file = dir + "/svc-" + std::to_string(getpid()) + ".log";
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "one\ntwo\n");
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rmdir removes only empty directories, so the order runs from the file outwards.
    unlink(file.c_str());
    rmdir(dir.c_str());
    rmdir(base);
}

TEST(LogSinks, JournalWriterPrefixesEveryLine)
{
    // Standard error into a file for the duration.
    char path[] = "/tmp/journalXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    journal_writer(LEVEL_ERROR, "E: one\n", nullptr);
    // One call with two lines must yield two prefixes, as the journal reads a priority per line.
    // The next call checks that no line feed is added to text lacking one.
    journal_writer(LEVEL_DUMP, "H: head\nH: 00000000  row\n", nullptr);
    journal_writer(LEVEL_INFO, "I: no line feed", nullptr);
    std::fflush(stderr);
    // Standard error is restored before the checks, so later output does not land in the file
    // being compared.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "<3>E: one\n<7>H: head\n<7>H: 00000000  row\n<6>I: no line feed");
    unlink(path);
    EXPECT_EQ(log_syslog_priority(LEVEL_SERVICE), 5);
    EXPECT_EQ(log_syslog_priority(LEVEL_WARNING), 4);
    EXPECT_EQ(log_syslog_priority(LEVEL_DEBUG), 7);
}

TEST(LogEscape, ControlCharactersCannotForgeLines)
{
    struct row {
        std::string in, out;
    };
    // The backslash is escaped too; otherwise a literal \x0a in the input would look the same as
    // an escaped line feed. UTF-8 bytes pass unchanged. The row with a NUL gives its length, since
    // the literal would otherwise end at "a".
    const row rows[] = {
        {"2.0.1.4", "2.0.1.4"},
        {"1.0\nE: forged", "1.0\\x0aE: forged"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\t\x1b[31m\x7f", "\\x0d\\x09\\x1b[31m\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(log_escaped(r.in), r.out) << r.in;
}

} // namespace
