// A user's lpoptions laid over destinations read without them give what
// the CUPS library's own enumeration gives that user, against the private
// scheduler; files whose effect is not mirrored say so.
#include "user-options.h"

#include "handles.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const std::string HOME_DIR = "/tmp/user-options-home-" + std::to_string(getpid());

int collect(void *data, unsigned flags, cups_dest_t *dest)
{
    auto *a = static_cast<cups_dests *>(data);
    if (!(flags & CUPS_DEST_FLAGS_REMOVED))
        a->count = cupsCopyDest(dest, a->count, &a->dests);
    return 1;
}

// Every destination with its default flag and options, but for the
// printer state, which may move between two enumerations.
std::string describe(int count, const cups_dest_t *dests)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t &d = dests[i];
        out += std::string(d.name) + "/" + (d.instance ? d.instance : "") +
               (d.is_default ? " *" : "") + ":";
        for (int j = 0; j < d.num_options; ++j)
            if (std::strncmp(d.options[j].name, "printer-state", 13) != 0 &&
                std::strncmp(d.options[j].name, "marker-", 7) != 0)
                out += std::string(" ") + d.options[j].name + "=" + d.options[j].value;
        out += "\n";
    }
    return out;
}

// Runs `body` in a child (the CUPS library reads HOME once per thread) and
// returns what it printed.
template <typename Body>
std::string in_child(Body body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = body();
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

std::string enumerated_with(const std::string &home)
{
    return in_child([&] {
        setenv("HOME", home.c_str(), 1);
        cups_dests a;
        cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, collect, &a);
        return describe(a.count, a.dests);
    });
}

std::string laid_over()
{
    return in_child([&] {
        setenv("HOME", "/nonexistent", 1);
        cups_dests a;
        cupsEnumDests(CUPS_DEST_FLAGS_NONE, 1000, nullptr, 0, CUPS_PRINTER_DISCOVERED, collect, &a);
        setenv("HOME", HOME_DIR.c_str(), 1);
        if (!apply_user_options(a.count, &a.dests))
            return std::string("not mirrored");
        return describe(a.count, a.dests);
    });
}

TEST(UserOptions, LaidOverGiveWhatTheLibraryGives)
{
    ASSERT_EQ(std::system(("mkdir -p " + HOME_DIR + "/.cups").c_str()), 0);
    const char *const files[] = {
        "",
        "Default rawq\n",
        "Dest colorlaser/fine sides=two-sided-long-edge\n",
        "Default generic/draft\nDest rawq media=na_letter_8.5x11in\n",
        "Default nosuch\n",
        "Dest nosuch/x copies=2\n",
        ("Dest generic/draft sides=two-sided-long-edge\nDefault colorlaser/fine\n"
         "Dest colorlaser/fine copies=3\n"),
        "Dest generic/Draft copies=2\nDest generic/draft copies=4\n",
        "Dest generic/a/c x=1\n",
        "# a comment\nDest   rawq    copies=2   sides=two-sided-long-edge\nDefault\nDest\n",
        "Default rawq\nDefault generic\n",
    };
    for (const char *text : files) {
        std::ofstream(HOME_DIR + "/.cups/lpoptions") << text;
        const std::string own = enumerated_with(HOME_DIR);
        ASSERT_NE(own, "");
        EXPECT_EQ(laid_over(), own) << "lpoptions:\n" << text;
    }
    // What the library makes of these is left to it.
    for (const char *text : {"Default rawq/\n", "Dest RAWQ copies=3\n", "Default RAWQ\n",
                             "Dest generic/added copies=2\nDest RAWQ copies=3\n"}) {
        std::ofstream(HOME_DIR + "/.cups/lpoptions") << text;
        EXPECT_EQ(laid_over(), "not mirrored") << text;
    }
    (void)!std::system(("rm -rf " + HOME_DIR).c_str());
}

} // namespace
