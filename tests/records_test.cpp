// The daemon's record files of its client processes, read all or nothing.
#include "daemon/record-files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string WHOLE = "pid 4242\n"
                          "start 987654\n"
                          "uid 1000\n"
                          "gid 1001\n"
                          "user alice\n"
                          "home /home/alice\n"
                          "groups 1001 27 100\n"
                          "server /run/cups/cups.sock\n"
                          "port 631\n"
                          "job 7\n"
                          "job 12\n";

TEST(RecordFile, WholeRecordIsRead)
{
    std::string why;
    const auto r = parse_record(WHOLE, why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->pid, 4242);
    EXPECT_EQ(r->start, 987654u);
    EXPECT_EQ(r->of.who.uid, 1000u);
    EXPECT_EQ(r->of.who.gid, 1001u);
    EXPECT_EQ(r->of.who.name, "alice");
    EXPECT_EQ(r->of.who.home, "/home/alice");
    EXPECT_EQ(r->of.who.groups, (std::vector<gid_t>{1001, 27, 100}));
    EXPECT_EQ(r->of.server, "/run/cups/cups.sock");
    EXPECT_EQ(r->of.port, 631);
    EXPECT_EQ(r->left, 0);
    EXPECT_EQ(r->jobs, (std::set<int>{7, 12}));

    // What save_record writes for a process of no groups and no scheduler
    // reported yet.
    const auto bare = parse_record("pid 1\nstart 1\nuid 0\ngid 0\nuser root\nhome \ngroups\nserver \nport 0\n", why);
    ASSERT_TRUE(bare) << why;
    EXPECT_TRUE(bare->of.who.groups.empty());
    EXPECT_TRUE(bare->of.server.empty());
    // A record of an earlier version, without a start time.
    const auto earlier = parse_record("pid 1\nuid 0\ngid 0\nuser root\njob 3\n", why);
    ASSERT_TRUE(earlier) << why;
    EXPECT_EQ(earlier->start, 0u);
}

TEST(RecordFile, DamagedRecordsAreRefusedWhole)
{
    auto without = [](const std::string &line) {
        std::string s = WHOLE;
        s.erase(s.find(line), line.size());
        return s;
    };
    const struct {
        std::string text, why;
    } cases[] = {
        {without("uid 1000\n"), "no uid"},
        {without("gid 1001\n"), "no gid"},
        {without("pid 4242\n"), "no pid"},
        {without("user alice\n"), "no user"},
        {"pid 0\n" + without("pid 4242\n"), "line 1: a pid that cannot be"},
        {"pid 2147483648\n" + without("pid 4242\n"), "line 1: a pid that cannot be"},
        {"pid 12x\n" + without("pid 4242\n"), "line 1: a pid that cannot be"},
        {"uid 5\n" + WHOLE, "line 4: 'uid' twice"},
        {WHOLE + "shell /bin/sh\n", "line 12: an unknown key"},
        {WHOLE + "job 7\n", "line 12: job 7 twice"},
        {WHOLE + "job 0\n", "line 12: a job that cannot be"},
        {WHOLE + "port 65536\n", "line 12: 'port' twice"},
        {"port 65536\n" + without("port 631\n"), "line 1: a port that cannot be"},
        {"uid 4294967295\n" + without("uid 1000\n"), "line 1: a uid that cannot be"},
        {"user al ice\n" + without("user alice\n"), "line 1: a user that cannot be"},
        {"server a b\n" + without("server /run/cups/cups.sock\n"), "line 1: a server that cannot be"},
        {WHOLE + "job 13", "its last line unended"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(parse_record(c.text, why)) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

// Each bound at it and one past it, refused by that bound alone.
TEST(RecordFile, BoundsAtAndPastThem)
{
    std::string why;
    // A line of 8192 bytes ("home /" and 8186 more) is read; of 8193 not.
    const std::string at = "home /" + std::string(8186, 'a');
    ASSERT_EQ(at.size(), 8192u);
    std::string text = WHOLE;
    text.replace(text.find("home /home/alice"), 16, at);
    EXPECT_TRUE(parse_record(text, why)) << why;
    text.replace(text.find(at), at.size(), at + "a");
    EXPECT_FALSE(parse_record(text, why));
    EXPECT_EQ(why, "line 6: more than 8192 bytes");

    // 65536 jobs, and one more.
    std::string jobs = "pid 9\nstart 9\nuid 9\ngid 9\nuser u\n";
    for (int j = 1; j <= 65536; ++j)
        jobs += "job " + std::to_string(j) + "\n";
    const auto many = parse_record(jobs, why);
    ASSERT_TRUE(many) << why;
    EXPECT_EQ(many->jobs.size(), 65536u);
    EXPECT_FALSE(parse_record(jobs + "job 65537\n", why));
    EXPECT_EQ(why, "line 65542: more than 65536 jobs");

    // A file of 1 MiB is read (here it is refused for what it says); one
    // byte more is not read at all.
    std::string big = WHOLE + std::string((1u << 20) - WHOLE.size() - 1, 'x') + "\n";
    ASSERT_EQ(big.size(), 1u << 20);
    EXPECT_FALSE(parse_record(big, why));
    EXPECT_EQ(why, "line 12: more than 8192 bytes");
    EXPECT_FALSE(parse_record(big + "\n", why));
    EXPECT_EQ(why, "more than 1048576 bytes");
}

} // namespace
