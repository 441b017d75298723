// zozerode-client: what a remote session sees of this machine's printers,
// printing through the service, surface queries, printer notices and the
// service's state.
#include "client.h"
#include "image.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "page.h"
#include "scheduler.h"
#include "tiff-wrapper.h"
#include "windows.h"

#include <cups/cups.h>
#include <dirent.h>
#include <getopt.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using zclient::connection;
using json = nlohmann::ordered_json;

namespace {

// Runs one command per process against the local print service and reports the result as text or,
// with --json, as JSON. main parses the command line and dispatches by name; except for status,
// which makes its own opening, the commands start with connect_ready and then work on the
// connection it returns. print and surface pass their options through apply_caps first, which
// turns paper and tray texts into the numbers the protocol carries. Facts the protocol does not
// carry, such as queue states and job lists, are asked of CUPS directly. Failures end the process
// in fail or usage_error, so helpers return only usable results, and json_output is the global
// that parsing sets for fail to read.
constexpr const char *PROGRAM = "zozerode-client";
constexpr int EXIT_FAILED = 1; // the service, a printer or a job failed
constexpr int EXIT_USAGE = 2;  // the command line is wrong
constexpr int EXIT_PENDING = 3; // the job goes on, its outcome not known yet

// The commands and what each takes.
struct command_info {
    const char *name;
    const char *synopsis;
    const char *summary;
    // The blanks at both ends count as well: parse_command_line searches for the name with a blank
    // on either side, so a first or last name without its outer blank would be refused.
    const char *options; // long options it accepts, each between blanks
};

constexpr const char *JOB_OPTIONS_HELP =
    "  --copies N              1 to 9999\n"
    "  --duplex long|short|none\n"
    "  --color color|gray|mono\n"
    "  --paper NUMBER|FORM|WxHmm  a paper of the printer (see caps) by number, form,\n"
    "                          CUPS or PWG name (iso_a4_210x297mm), or a custom size\n"
    "  --tray N|NAME           a tray of the printer (see caps)\n"
    "  --landscape\n"
    "  --dpi X[xY]             1 to 65535; sent when the printer offers it\n"
    "  --scale PERCENT         1 to 100\n"
    "  --collate\n";

// A row feeds the lookup, the help texts and the option check. Operand counts are checked by name
// in parse_command_line and the dispatch in main is by name too, so a new row needs an entry in
// both; a name main has no branch for would run status.
constexpr command_info commands[] = {
    {"printers", "printers [--json]", "list the printers the service offers, with their state",
     " json "},
    {"caps", "caps PRINTER [--json]", "show a printer's capabilities in full", " json "},
    {"print", "print PRINTER FILE... [OPTIONS] [--json]",
     "print JPEG or TIFF files, one page each ('-' reads one from standard input)",
     " copies duplex color paper tray landscape dpi scale collate timeout hold release-after "
     "cancel-after-page json "},
    {"surface", "surface PRINTER [OPTIONS] [--json]", "show the printable surface for the options",
     " paper landscape dpi scale json "},
    {"watch", "watch [--json]", "print printer-added and -removed notices as they come", " json "},
    {"status", "status [--json]",
     "show the service this client reaches: version, process, uptime, client processes, jobs, and whether CUPS answers",
     " json "},
};

// Exact, case-sensitive match. The pointer goes into the static table and stays valid for the
// whole run; null means that there is no such command, which callers must test, an empty name
// included.
const command_info *find_command(const std::string &name)
{
    for (const auto &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

void usage(FILE *out)
{
    std::fprintf(out, "Usage: %s COMMAND [ARGUMENTS] [OPTIONS]\n", PROGRAM);
    // The width of 34 pads but does not cut: the 40 characters of print's synopsis push its
    // summary to the right.
    for (const auto &c : commands)
        std::fprintf(out, "  %-34s %s\n", c.synopsis, c.summary);
    std::fprintf(out,
                 "PRINTER is a name or an identifier. Options may come anywhere; '--' ends them.\n"
                 "  --help                 help, also of each command (%s print --help)\n"
                 "  --version              the program's version\n",
                 PROGRAM);
}

void command_usage(const command_info &c)
{
    std::printf("Usage: %s %s\n%s.\n", PROGRAM, c.synopsis, c.summary);
    const std::string name = c.name;
    // These texts are separate from the option names in the commands table, which decide what is
    // accepted; an option added or removed there has to be changed here by hand.
    if (name == "print" || name == "surface") {
        std::printf("Options:\n");
        if (name == "print")
            std::fputs(JOB_OPTIONS_HELP, stdout);
        else
            std::fputs("  --paper NUMBER|FORM|WxHmm\n  --landscape\n  --dpi X[xY]\n"
                       "  --scale PERCENT         1 to 100\n",
                       stdout);
    }
    if (name == "print")
        std::fputs("  --timeout SECONDS       wait for the job, its pages' sending included\n"
                   "                          (1 to 86400, default 120)\n"
                   "  --hold                  hold the job, release it on Enter\n"
                   "  --release-after SECONDS release a held job after the time (0 to 86400)\n"
                   "  --cancel-after-page N   cancel the job after page N\n"
                   "A TIFF of several pages prints each of them.\n"
                   "Exit status: 0 when CUPS accepted the whole job, 1 when it failed, 3 when\n"
                   "the time-out came first (the job goes on in CUPS).\n",
                   stdout);
    if (name == "printers")
        std::fputs("STATE is idle, printing or stopped, and 'not accepting' when the queue\n"
                   "refuses jobs.\n",
                   stdout);
}

// With --json, standard output carries an object whatever happens: a
// failure before any outcome is one with its error.
bool json_output = false;

// Callers count on this not returning: connect_ready dereferences its connection and find_printer
// ends without a return after it. The text goes to standard error in both modes, and dump() quotes
// and escapes it for the JSON object, so messages may hold quotes or file names.
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    if (json_output)
        std::printf("{\n  \"error\": %s\n}\n", json(message).dump().c_str());
    std::exit(EXIT_FAILED);
}

// For mistakes in the command line, with an exit status of its own so that scripts can tell them
// from failures of the service. Pass the command once it is known: the hint then reads
// "zozerode-client print --help" instead of the general help.
[[noreturn]] void usage_error(const std::string &message, const char *command = nullptr)
{
    std::fprintf(stderr, "%s: %s\nTry '%s%s%s --help'.\n", PROGRAM, message.c_str(), PROGRAM,
                 command ? " " : "", command ? command : "");
    std::exit(EXIT_USAGE);
}

void warn(const std::string &message)
{
    std::fprintf(stderr, "%s: warning: %s\n", PROGRAM, message.c_str());
}

// A whole decimal number from `low` to `high`; a usage error otherwise.
long ranged(const std::string &option, const std::string &text, long low, long high,
            const char *command)
{
    // Digits alone are let through, because strtol would also take a sign, leading blanks or
    // trailing text. Twelve digits fit a 64-bit long, so the value cannot overflow before the
    // range check. "007" gives 7; an empty text, "-1" and "2.5" are refused.
    const bool digits = !text.empty() && text.size() <= 12 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const long v = digits ? std::strtol(text.c_str(), nullptr, 10) : -1;
    if (!digits || v < low || v > high)
        usage_error(option + " " + text + ": must be a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high),
                    command);
    return v;
}

// The command line, parsed.
struct command_line {
    std::string command;
    // After parsing, the command itself has been taken out: for print, operands[0] is the printer
    // and the files start at operands[1].
    std::vector<std::string> operands;
    std::vector<std::string> given; // long option names, in order
    bool help = false, version = false, json = false;
    // Job and surface options.
    zclient::job_settings settings;
    // Kept as typed, because their meaning depends on the printer's capability record; apply_caps
    // resolves them into settings once the printer is known.
    std::string paper, tray;
    bool hold = false;
    // -1 means not given, since 0 is a valid time: release at once.
    int release_after = -1;
    // 0 means no cancelling; the option itself starts at 1.
    int cancel_after_page = 0;
    int timeout = 120;
    bool gave(const char *name) const
    {
        return std::find(given.begin(), given.end(), name) != given.end();
    }
};

// Works in two passes because options may come before the command: getopt first collects codes and
// texts, and their values are checked once the command, and so its set of options, is known. An
// error ends the process in usage_error, so a returned command line is complete, except that with
// help or version its command and options are still unchecked.
command_line parse_command_line(int argc, char **argv)
{
    enum : int {
        // Long options start at 256 to stay clear of the characters getopt returns itself, such as
        // '?' and ':'; the test of optopt below 256 further down rests on this. Help has the code
        // 'h', so -h and --help are one option.
        OPT_HELP = 'h', OPT_VERSION = 256, OPT_JSON, OPT_COPIES, OPT_DUPLEX, OPT_COLOR, OPT_PAPER,
        OPT_TRAY, OPT_LANDSCAPE, OPT_DPI, OPT_SCALE, OPT_COLLATE, OPT_TIMEOUT, OPT_HOLD,
        OPT_RELEASE_AFTER, OPT_CANCEL_AFTER_PAGE,
    };
    static const option options[] = {
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"json", no_argument, nullptr, OPT_JSON},
        {"copies", required_argument, nullptr, OPT_COPIES},
        {"duplex", required_argument, nullptr, OPT_DUPLEX},
        {"color", required_argument, nullptr, OPT_COLOR},
        {"paper", required_argument, nullptr, OPT_PAPER},
        {"tray", required_argument, nullptr, OPT_TRAY},
        {"landscape", no_argument, nullptr, OPT_LANDSCAPE},
        {"dpi", required_argument, nullptr, OPT_DPI},
        {"scale", required_argument, nullptr, OPT_SCALE},
        {"collate", no_argument, nullptr, OPT_COLLATE},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"hold", no_argument, nullptr, OPT_HOLD},
        {"release-after", required_argument, nullptr, OPT_RELEASE_AFTER},
        {"cancel-after-page", required_argument, nullptr, OPT_CANCEL_AFTER_PAGE},
        {nullptr, 0, nullptr, 0},
    };
    // Values are checked once the command is known; the raw texts first.
    struct raw {
        int code;
        std::string name, value;
    };
    std::vector<raw> raws;
    command_line cl;
    // Silences getopt's own messages; the wording comes from usage_error below.
    opterr = 0;
    int code;
    // The leading ':' in the short options makes getopt return ':' for a missing value instead of
    // '?', which keeps the two errors apart.
    while ((code = getopt_long(argc, argv, ":h", options, nullptr)) != -1) {
        if (code == '?') {
            // optopt holds the letter of an unknown short option and is 0 for an unknown long one,
            // whose text is then the argument getopt has just passed.
            const std::string bad = optopt ? std::string("-") + static_cast<char>(optopt)
                                           : std::string(argv[optind - 1]);
            usage_error("unknown option '" + bad + "'");
        }
        if (code == ':') {
            // For a long option without its value, optopt holds its code, 256 or more and no
            // printable letter, so the name is taken from the command line.
            const std::string bad = optopt && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                           : std::string(argv[optind - 1]);
            usage_error("option '" + bad + "' needs a value");
        }
        // getopt_long accepts unambiguous abbreviations, so the full name is looked up by code:
        // --cop is stored as "copies", which is what the check against the command's options
        // compares.
        const option *o = nullptr;
        for (const option *p = options; p->name; ++p)
            if (p->val == code)
                o = p;
        raws.push_back({code, o ? o->name : "help", optarg ? optarg : ""});
    }
    // getopt_long has moved the other arguments behind the options by now: "print --copies 2 P
    // a.jpg" leaves print, P and a.jpg here. A lone "-" counts as such an argument, and so does
    // what follows "--".
    for (int i = optind; i < argc; ++i)
        cl.operands.push_back(argv[i]);
    for (const auto &r : raws) {
        cl.help |= r.code == OPT_HELP;
        cl.version |= r.code == OPT_VERSION;
    }
    if (!cl.operands.empty()) {
        cl.command = cl.operands.front();
        cl.operands.erase(cl.operands.begin());
    }
    // Leaves before the command and its options are checked, so help appears even next to an
    // option that would be refused; main deals with an unknown command in that case.
    if (cl.version || cl.help)
        return cl;
    if (cl.command.empty())
        usage_error("no command given");
    const command_info *info = find_command(cl.command);
    if (!info)
        usage_error("unknown command '" + cl.command + "'");
    const char *cmd = info->name;

    auto &s = cl.settings;
    // Goes in the order typed, so when an option is repeated its last value stands.
    for (const auto &r : raws) {
        const std::string opt = "--" + r.name;
        if (std::string(info->options).find(" " + r.name + " ") == std::string::npos)
            usage_error(opt + " is not an option of " + cl.command, cmd);
        cl.given.push_back(r.name);
        switch (r.code) {
        case OPT_JSON:
            // Sets the global as well, because fail has no command line to look at.
            cl.json = json_output = true;
            break;
        case OPT_COPIES:
            s.copies = static_cast<uint32_t>(ranged(opt, r.value, 1, 9999, cmd));
            s.fields |= JS_COPIES;
            break;
        case OPT_DUPLEX:
            // 0 marks an unknown word here and an option not given elsewhere, so it must not
            // become a valid choice. Duplex and colour set no bit in fields, as the start-doc
            // message carries them without one.
            s.duplex = r.value == "none" ? 1 : r.value == "long" ? 2 : r.value == "short" ? 3 : 0;
            if (!s.duplex)
                usage_error(opt + " " + r.value + ": choose long, short or none", cmd);
            break;
        case OPT_COLOR:
            s.color = r.value == "color" ? 1 : r.value == "gray" ? 2 : r.value == "mono" ? 3 : 0;
            if (!s.color)
                usage_error(opt + " " + r.value + ": choose color, gray or mono", cmd);
            break;
        case OPT_PAPER:
            cl.paper = r.value;
            if (cl.paper.empty())
                usage_error(opt + " needs a paper number, form name or WxHmm", cmd);
            break;
        case OPT_TRAY:
            cl.tray = r.value;
            if (cl.tray.empty())
                usage_error(opt + " needs a tray number or name", cmd);
            break;
        case OPT_LANDSCAPE:
            // 2 is landscape, the same number that the printers' default settings use.
            s.orientation = 2;
            s.fields |= JS_ORIENTATION;
            break;
        case OPT_DPI: {
            // "600" sets both directions to 600 and "600x1200" sets them apart. Without an 'x',
            // substr up to npos takes the whole text; "600x" leaves an empty second number, which
            // ranged refuses.
            const auto x = r.value.find('x');
            s.x_resolution = static_cast<uint16_t>(ranged(opt, r.value.substr(0, x), 1, 65535, cmd));
            s.y_resolution = x == std::string::npos
                                 ? s.x_resolution
                                 : static_cast<uint16_t>(ranged(opt, r.value.substr(x + 1), 1, 65535, cmd));
            s.fields |= JS_X_RESOLUTION | JS_Y_RESOLUTION;
            break;
        }
        case OPT_SCALE:
            s.scale = static_cast<uint16_t>(ranged(opt, r.value, 1, 100, cmd));
            s.fields |= JS_SCALE;
            break;
        case OPT_COLLATE:
            s.collate = 1;
            s.fields |= JS_COLLATE;
            break;
        case OPT_TIMEOUT:
            cl.timeout = static_cast<int>(ranged(opt, r.value, 1, 86400, cmd));
            break;
        case OPT_HOLD:
            cl.hold = true;
            break;
        case OPT_RELEASE_AFTER:
            cl.release_after = static_cast<int>(ranged(opt, r.value, 0, 86400, cmd));
            break;
        case OPT_CANCEL_AFTER_PAGE:
            cl.cancel_after_page = static_cast<int>(ranged(opt, r.value, 1, 100000, cmd));
            break;
        }
    }
    if (cl.release_after >= 0 && !cl.hold)
        usage_error("--release-after needs --hold", cmd);

    // What each command takes besides its options.
    const std::string name = cl.command;
    const size_t n = cl.operands.size();
    // Operand counts are checked before anything connects, and the commands index operands without
    // a test of their own because of it.
    if ((name == "caps" || name == "surface" || name == "print") && n == 0)
        usage_error(name + " needs a printer", cmd);
    if (name == "print" && n < 2)
        usage_error("print needs at least one file", cmd);
    if ((name == "caps" || name == "surface") && n > 1)
        usage_error("unexpected argument '" + cl.operands[1] + "'", cmd);
    if ((name == "printers" || name == "watch" || name == "status") && n > 0)
        usage_error("unexpected argument '" + cl.operands[0] + "'", cmd);
    if (name == "print") {
        // Standard input can be read to its end once; a second "-" would find nothing.
        if (std::count(cl.operands.begin() + 1, cl.operands.end(), "-") > 1)
            usage_error("standard input can hold one page only", cmd);
        if (cl.cancel_after_page > static_cast<int>(n - 1))
            usage_error("--cancel-after-page " + std::to_string(cl.cancel_after_page) +
                            ": the job has " + std::to_string(n - 1) + " page" + (n == 2 ? "" : "s"),
                        cmd);
    }
    return cl;
}

// Returns a connection whose handshake the service accepted, ready for requests; otherwise it ends
// the process with the most precise reason it can find. A negative status on a closed connection
// means that the service hung up, on an open one that the time ran out, and a positive status is
// the service's refusal.
connection connect_ready()
{
    auto c = connection::open();
    if (!c)
        fail(std::string("cannot connect to the service (abstract socket zevi25005): ") +
             std::strerror(errno) + "; is zozerode running?");
    // A local user may have taken the name while no service ran: nothing
    // goes to a process that is not the service's.
    if (const auto wrong = zclient::foreign_service(c->fd()))
        fail(*wrong);
    // The 5 s named in the message below is handshake's default timeout_ms of 5000; change the two
    // together.
    int status = c->handshake();
    if (status < 0 && c->closed()) {
        // A client process that cannot read the printers ends before its
        // handshake: most often its scheduler is down.
        if (const std::string why = scheduler_unreachable_reason(5000); !why.empty())
            fail(std::string("the service ended the connection before its handshake: CUPS at ") + cupsServer() +
                 " cannot be reached (" + why + ")");
        fail("the service ended the connection before its handshake; its log tells why "
             "(journalctl -u zozerode)");
    }
    if (status < 0)
        fail("no handshake from the service within 5 s");
    if (status != 0)
        fail("the service refused the handshake: status " + std::to_string(status) + " (" +
             zclient::status_text(static_cast<int8_t>(status)) + ")");
    // connection cannot be copied, so it has to be moved out of the optional; the optional's
    // emptied connection is then destroyed without closing the socket handed on.
    return std::move(*c);
}

// An empty list is a valid answer and is returned; the failure here is for no list at all.
std::vector<zclient::printer> printers_of(connection &c)
{
    auto list = c.printer_list();
    if (!list)
        fail("no printer list from the service");
    return *list;
}

// With a limit, the rest is counted instead of listed: 18 words and a limit of 16 give the first
// 16 and then "... (2 more)". A limit of 0 lists them all, and no words give "none".
std::string joined(const std::vector<std::string> &words, size_t limit = 0)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (limit && i == limit) {
            out += ", ... (" + std::to_string(words.size() - limit) + " more)";
            break;
        }
        out += (i ? ", " : "") + words[i];
    }
    return out.empty() ? "none" : out;
}

// The name is tried first, so a printer called "12" is found before the printer with identifier
// 12. Fewer than 10 digits keep std::stoul within 32 bits. The result refers into the list, which
// the caller must keep alive as long as it uses the printer.
const zclient::printer &find_printer(const std::vector<zclient::printer> &list,
                                     const std::string &which)
{
    for (const auto &p : list)
        if (p.name == which)
            return p;
    if (!which.empty() && which.find_first_not_of("0123456789") == std::string::npos &&
        which.size() < 10)
        for (const auto &p : list)
            if (p.id == std::stoul(which))
                return p;
    std::vector<std::string> names;
    for (const auto &p : list)
        names.push_back("'" + p.name + "'");
    fail("unknown printer '" + which + "'; the service offers " + joined(names) + " (see '" +
         PROGRAM + " printers')");
}

zclient::caps caps_of(const zclient::printer &p)
{
    auto caps = zclient::parse_caps(p.caps);
    if (!caps)
        fail("the capability record of '" + p.name + "' is malformed");
    return *caps;
}

// 600 by 600 gives "600", 600 by 1200 gives "600x1200", the form that --dpi takes.
std::string resolution_text(uint32_t x, uint32_t y)
{
    return x == y ? std::to_string(x) : std::to_string(x) + "x" + std::to_string(y);
}

// Comma-separated without blanks, such as "600,1200x600", so that it stays one word in the
// printers table; "-" keeps the column filled when the record has no resolutions.
std::string resolutions_text(const zclient::caps &c)
{
    std::vector<std::string> words;
    for (const auto &r : c.resolutions)
        words.push_back(resolution_text(r.x_dpi, r.y_dpi));
    std::string out;
    for (const auto &w : words)
        out += (out.empty() ? "" : ",") + w;
    return out.empty() ? "-" : out;
}

// Words follow the order of the table, not of the bits. A bit without an entry is left out, so a
// field whose only bits are unknown also reads "(none)".
std::string field_names(uint32_t fields)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {DM_ORIENTATION, "orientation"}, {DM_PAPERSIZE, "papersize"},
        {DM_PAPERLENGTH, "paperlength"}, {DM_PAPERWIDTH, "paperwidth"},
        {DM_NUP, "nup"},                 {DM_COPIES, "copies"},
        {DM_DEFAULTSOURCE, "defaultsource"}, {DM_PRINTQUALITY, "printquality"},
        {DM_COLOR, "color"},             {DM_DUPLEX, "duplex"},
        {DM_YRESOLUTION, "yresolution"}, {DM_COLLATE, "collate"},
        {DM_FORMNAME, "formname"},
    };
    std::string out;
    for (auto [bit, name] : names)
        if (fields & bit) {
            if (!out.empty())
                out += ' ';
            out += name;
        }
    return out.empty() ? "(none)" : out;
}

struct dests_free {
    // The count of 1 fits cupsGetNamedDest, which returns a single destination; an array of
    // several would need its own count.
    void operator()(cups_dest_t *d) const { cupsFreeDests(1, d); }
};
struct dinfo_free {
    void operator()(cups_dinfo_t *d) const { cupsFreeDestInfo(d); }
};
using dest_ptr = std::unique_ptr<cups_dest_t, dests_free>;

// Splits a printer name at its first slash into queue and instance: "laser/draft" asks for queue
// laser with instance draft, while "laser" passes a null instance for the plain queue. The pointer
// is empty when CUPS gives no destination, so callers test it before use.
dest_ptr cups_dest_of(const std::string &printer)
{
    const size_t slash = printer.find('/');
    const std::string queue = printer.substr(0, slash);
    const std::string instance = slash == std::string::npos ? "" : printer.substr(slash + 1);
    return dest_ptr(cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(),
                                     instance.empty() ? nullptr : instance.c_str()));
}

// The queue's state as CUPS reports it: idle, printing or stopped, and
// whether it takes jobs; "unknown" when CUPS cannot be asked.
struct queue_state {
    // The defaults are what an unanswered question looks like. accepting starts as true so that a
    // CUPS that cannot be asked shows as "unknown" and not as a queue refusing jobs.
    std::string state = "unknown";
    bool accepting = true;
    std::string text() const
    {
        // Refusing jobs hides idle and printing, but a stopped queue keeps both facts, since its
        // operator has two things to put right.
        if (!accepting)
            return state == "stopped" ? "stopped, not accepting" : "not accepting";
        return state;
    }
};

queue_state state_of(const std::string &printer)
{
    queue_state qs;
    dest_ptr dest = cups_dest_of(printer);
    if (!dest)
        return qs;
    // CUPS hands options over as text, so the IPP states arrive as "3", "4" and "5" and are
    // compared as strings.
    if (const char *s = cupsGetOption("printer-state", dest->num_options, dest->options))
        qs.state = std::strcmp(s, "3") == 0   ? "idle"
                   : std::strcmp(s, "4") == 0 ? "printing"
                   : std::strcmp(s, "5") == 0 ? "stopped"
                                              : "unknown";
    if (const char *a = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options))
        qs.accepting = std::strcmp(a, "true") == 0;
    return qs;
}

// The CUPS name of each paper number of a printer, read from CUPS through
// the service's own capability code; empty when CUPS cannot be asked.
std::map<uint16_t, std::string> cups_media_names(const std::string &printer)
{
    dest_ptr dest = cups_dest_of(printer);
    if (!dest)
        return {};
    // Declared after dest and therefore freed before it.
    std::unique_ptr<cups_dinfo_t, dinfo_free> dinfo(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest.get()));
    uint8_t *blob = nullptr;
    uint32_t len = 0;
    // 0 is success. The check comes before the blob is taken over, so a failed call leads straight
    // to an empty map.
    if (!dinfo || get_caps(dest.get(), dinfo.get(), &blob, &len) != 0)
        return {};
    // The blob comes from the C allocator, so it is freed with std::free and not delete; it has to
    // live through the loop, which reads names out of it.
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(blob, &std::free);
    std::map<uint16_t, std::string> names;
    if (auto parsed = zclient::parse_caps({blob, len}))
        for (const auto &m : parsed->media) {
            // A paper without a name gets no entry, which the caps output shows as null or "-".
            char name[MEDIA_KEYWORD_SIZE] = {};
            if (get_media_name_by_id_from_caps(blob, m.paper, name, sizeof name))
                names[m.paper] = name;
        }
    return names;
}

// Combines two sources: the list and its capability records come from the service, the state from
// a CUPS query per printer. A CUPS that does not answer leaves the state "unknown" without
// stopping the list.
int cmd_printers(const command_line &cl)
{
    auto c = connect_ready();
    auto list = printers_of(c);
    if (cl.json) {
        json out = json::array();
        for (const auto &p : list) {
            auto caps = caps_of(p);
            const auto qs = state_of(p.name);
            json res = json::array();
            for (const auto &r : caps.resolutions)
                res.push_back({r.x_dpi, r.y_dpi});
            out.push_back({{"id", p.id}, {"name", p.name}, {"default", p.is_default},
                           {"state", qs.state}, {"accepting", qs.accepting},
                           {"color", caps.color_supported != 0}, {"duplex", caps.duplex_supported != 0},
                           {"papers", caps.media.size()}, {"trays", caps.sources.size()},
                           {"resolutions", res}});
        }
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    // The heading is row 0, so it takes part in the column widths; the rows below need the same
    // number of cells, because width is sized from this one.
    std::vector<std::vector<std::string>> rows = {
        {"ID", "NAME", "DEFAULT", "STATE", "COLOR", "DUPLEX", "PAPERS", "TRAYS", "RESOLUTIONS"}};
    for (const auto &p : list) {
        auto caps = caps_of(p);
        rows.push_back({std::to_string(p.id), p.name, p.is_default ? "yes" : "", state_of(p.name).text(),
                        caps.color_supported ? "yes" : "no", caps.duplex_supported ? "yes" : "no",
                        std::to_string(caps.media.size()), std::to_string(caps.sources.size()),
                        resolutions_text(caps)});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    for (const auto &r : rows) {
        std::string line;
        // Columns 6 and 7 are PAPERS and TRAYS; a column inserted before them has to shift these
        // indexes. In a column 6 wide, "12" becomes four blanks, the number and the two blanks
        // between columns.
        for (size_t i = 0; i < r.size(); ++i) {
            // Numbers right-aligned, text left; the last column unpadded.
            const bool number = i == 6 || i == 7;
            const std::string pad(width[i] - r[i].size(), ' ');
            line += i + 1 == r.size() ? r[i] : number ? pad + r[i] + "  " : r[i] + pad + "  ";
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

json caps_json(const zclient::printer &p, const zclient::caps &caps,
               const std::map<uint16_t, std::string> &names)
{
    // Started as an array so that a record without media gives [] and not null, which an untouched
    // json value would be. The same holds for trays and resolutions.
    json media = json::array();
    for (const auto &m : caps.media) {
        auto name = names.find(m.paper);
        // Sizes in the record are tenths of a millimetre: a width of 2100 is written as 210.0.
        media.push_back({{"paper", m.paper}, {"kind", m.kind == 1 ? "windows" : "custom"},
                         {"cups_name", name == names.end() ? json(nullptr) : json(name->second)},
                         {"width_mm", m.width / 10.0}, {"length_mm", m.length / 10.0},
                         {"form", m.form_name}});
    }
    json trays = json::array();
    for (const auto &s : caps.sources)
        trays.push_back({{"id", s.id}, {"name", s.name}});
    json res = json::array();
    for (const auto &r : caps.resolutions)
        res.push_back({r.x_dpi, r.y_dpi});
    const auto &d = caps.defaults;
    json defaults = {{"fields", field_names(d.fields)}};
    // A default is written only when its bit in fields says that the record sets it; otherwise its
    // key is absent, so a reader can tell "not set" from a value of 0.
    if (d.fields & DM_ORIENTATION)
        defaults["orientation"] = d.orientation == 2 ? "landscape" : "portrait";
    if (d.fields & (DM_PAPERSIZE | DM_PAPERLENGTH))
        defaults["paper"] = {{"number", d.paper_size}, {"width_mm", d.paper_width / 10.0},
                             {"length_mm", d.paper_length / 10.0}};
    if (d.fields & DM_FORMNAME)
        defaults["form"] = d.form_name;
    if (d.fields & DM_DEFAULTSOURCE)
        defaults["tray"] = d.default_source;
    if (d.fields & DM_PRINTQUALITY)
        defaults["dpi"] = d.print_quality;
    // In these defaults 2 means colour, while the job settings use 1 for colour and 2 for gray;
    // the two numberings must not be mixed.
    if (d.fields & DM_COLOR)
        defaults["color"] = d.color == 2;
    if (d.fields & DM_DUPLEX)
        defaults["duplex"] = d.duplex == 2 ? "long" : d.duplex == 3 ? "short" : "none";
    if (d.fields & DM_COLLATE)
        defaults["collate"] = d.collate != 0;
    // The library turns a braced list of pairs that start with a string into an object, but two
    // numbers into an array, so the sizes come out as [width, length].
    return {{"id", p.id},
            {"name", p.name},
            {"default", p.is_default},
            {"record_size", p.caps.size()},
            {"color", caps.color_supported != 0},
            {"duplex", caps.duplex_supported != 0},
            {"collate", caps.collate_supported != 0},
            {"capabilities", field_names(caps.fields)},
            {"min_size_mm", {caps.min_width / 10.0, caps.min_length / 10.0}},
            {"max_size_mm", {caps.max_width / 10.0, caps.max_length / 10.0}},
            {"media", media},
            {"trays", trays},
            {"resolutions", res},
            {"defaults", defaults}};
}

// Prints the same facts as caps_json under the same bit tests, as text; a field added to one has
// to be added to the other to keep both forms in step.
int cmd_caps(const command_line &cl)
{
    auto c = connect_ready();
    auto list = printers_of(c);
    const auto &p = find_printer(list, cl.operands[0]);
    auto caps = caps_of(p);
    // Comes from CUPS and not from the service, so it may be empty; the record itself is then
    // still shown in full.
    const auto names = cups_media_names(p.name);
    if (cl.json) {
        std::cout << caps_json(p, caps, names).dump(2) << "\n";
        return 0;
    }
    std::printf("printer %u '%s'%s, capability record of %zu bytes\n", p.id, p.name.c_str(),
                p.is_default ? " (default)" : "", p.caps.size());
    std::printf("colour %s, duplex %s, collate %s\n", caps.color_supported ? "yes" : "no",
                caps.duplex_supported ? "yes" : "no", caps.collate_supported ? "yes" : "no");
    std::printf("capabilities: %s\n", field_names(caps.fields).c_str());
    std::printf("sizes from %.1f x %.1f mm to %.1f x %.1f mm\n", caps.min_width / 10.0,
                caps.min_length / 10.0, caps.max_width / 10.0, caps.max_length / 10.0);
    std::printf("media (%zu):\n", caps.media.size());
    for (const auto &m : caps.media) {
        auto name = names.find(m.paper);
        std::printf("  %5u %-7s %-28s %7.1f x %-7.1f mm  (%u x %u tenths)  %s\n", m.paper,
                    m.kind == 1 ? "windows" : "custom",
                    name == names.end() ? "-" : name->second.c_str(), m.width / 10.0,
                    m.length / 10.0, m.width, m.length, m.form_name.c_str());
    }
    std::printf("trays (%zu):\n", caps.sources.size());
    for (const auto &s : caps.sources)
        std::printf("  %5u %s\n", s.id, s.name.c_str());
    std::printf("resolutions: %s dpi\n", resolutions_text(caps).c_str());
    const auto &d = caps.defaults;
    std::printf("defaults: %s\n", field_names(d.fields).c_str());
    if (d.fields & DM_ORIENTATION)
        std::printf("  orientation %s\n", d.orientation == 2 ? "landscape" : "portrait");
    if (d.fields & (DM_PAPERSIZE | DM_PAPERLENGTH))
        std::printf("  paper %u, %.1f x %.1f mm\n", d.paper_size, d.paper_width / 10.0,
                    d.paper_length / 10.0);
    if (d.fields & DM_FORMNAME)
        std::printf("  form '%s'\n", d.form_name.c_str());
    if (d.fields & DM_DEFAULTSOURCE)
        std::printf("  tray %u\n", d.default_source);
    if (d.fields & DM_PRINTQUALITY)
        std::printf("  resolution %u dpi\n", d.print_quality);
    if (d.fields & DM_COLOR)
        std::printf("  %s\n", d.color == 2 ? "colour" : "monochrome");
    if (d.fields & DM_DUPLEX)
        std::printf("  %s\n", d.duplex == 2 ? "two-sided, long edge"
                              : d.duplex == 3 ? "two-sided, short edge"
                                              : "one-sided");
    if (d.fields & DM_COLLATE)
        std::printf("  collate %s\n", d.collate ? "yes" : "no");
    return 0;
}

// Paper and tray resolved against the printer's capability record, and the
// settings the printer cannot take left out with a warning each.
void apply_caps(command_line &cl, const zclient::printer &p, const zclient::caps &caps)
{
    // Works on the caller's command line in place and must run before the settings are sent, since
    // paper and tray are still plain texts until then. A paper or tray the printer lacks ends the
    // command, because printing on another one would surprise; the remaining options are dropped
    // with a warning.
    auto &s = cl.settings;
    const std::string see = " (see '" + std::string(PROGRAM) + " caps " + p.name + "')";
    if (!cl.paper.empty()) {
        std::vector<std::string> papers;
        for (const auto &m : caps.media)
            papers.push_back(m.form_name + " (" + std::to_string(m.paper) + ")");
        // tail is there to catch text after the unit: "210x297mm" converts three items and is
        // taken as a size, "210x297mm2" converts four and goes on to the name lookup. mm has room
        // for the two characters of %2s and the closing zero.
        unsigned w = 0, l = 0;
        char mm[3] = {};
        char tail = 0;
        if (cl.paper.find_first_not_of("0123456789") == std::string::npos) {
            const long number = ranged("--paper", cl.paper, 1, 65535, cl.command.c_str());
            // The number must appear in the record; being within 1 to 65535 is not enough.
            bool offered = false;
            for (const auto &m : caps.media)
                offered |= m.paper == number;
            if (!offered)
                fail("printer '" + p.name + "' has no paper number " + cl.paper + "; its papers: " +
                     joined(papers, 16) + see);
            s.paper_size = static_cast<uint16_t>(number);
            s.fields |= JS_PAPER_SIZE;
        } else if (std::sscanf(cl.paper.c_str(), "%ux%u%2s%c", &w, &l, mm, &tail) == 3 &&
                   std::strcmp(mm, "mm") == 0) {
            // Bounds the values before they are multiplied by ten below. A record whose max_width
            // is 0 states no range, and then this is the one limit that applies.
            if (w < 1 || w > 5000 || l < 1 || l > 5000)
                usage_error("--paper " + cl.paper + ": width and length from 1 to 5000 mm",
                            cl.command.c_str());
            // Only within the range of the printer's papers.
            if (caps.max_width > 0 && (w * 10 < caps.min_width || w * 10 > caps.max_width ||
                                       l * 10 < caps.min_length || l * 10 > caps.max_length)) {
                char range[128];
                std::snprintf(range, sizeof range, "sizes from %.1f x %.1f mm to %.1f x %.1f mm",
                              caps.min_width / 10.0, caps.min_length / 10.0, caps.max_width / 10.0,
                              caps.max_length / 10.0);
                usage_error("--paper " + cl.paper + ": printer '" + p.name + "' takes " + range,
                            cl.command.c_str());
            }
            // Converted to the record's unit: 210x297mm is stored as 2100 by 2970. A custom size
            // sets the width and length bits and leaves the paper number's bit clear.
            s.paper_width = w * 10;
            s.paper_length = l * 10;
            s.fields |= JS_PAPER_WIDTH | JS_PAPER_LENGTH;
        } else {
            // The form name, in any letter case; else a PWG or CUPS name
            // ("iso_a4_210x297mm", "A4") of the size of one of its papers.
            const zclient::caps_media *match = nullptr;
            // The first form name that matches wins; later ones are passed over once match is set.
            for (const auto &m : caps.media)
                if (!match && strcasecmp(m.form_name.c_str(), cl.paper.c_str()) == 0)
                    match = &m;
            // The PWG lookup gets the name in lower case, so "ISO_A4_210x297mm" is found too; the
            // two lookups after it get the text as typed.
            std::string lower = cl.paper;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The lookups go from PWG through legacy to PPD names, each tried only when no form
            // name matched and the ones before found nothing. They give a size, not a paper of
            // this printer; that is searched next.
            pwg_media_t *named = match ? nullptr : pwgMediaForPWG(lower.c_str());
            if (!match && !named)
                named = pwgMediaForLegacy(cl.paper.c_str());
            if (!match && !named)
                named = pwgMediaForPPD(cl.paper.c_str());
            // Papers are in tenths of a millimetre, PWG sizes in hundredths.
            auto near = [](uint32_t tenths, int hundredths) {
                // Allows 1 mm either way, because records and PWG tables may round differently: a
                // width of 2160 tenths becomes 21600 and is 10 away from the 21590 of Letter, well
                // within 100.
                return std::abs(static_cast<long>(tenths) * 10 - hundredths) <= 100;
            };
            // Width is compared with width and length with length, so a turned paper does not
            // match unless it is nearly square. With several papers of that size, the first in the
            // record is taken.
            for (const auto &m : caps.media)
                if (!match && named && near(m.width, named->width) && near(m.length, named->length))
                    match = &m;
            const bool found = match != nullptr;
            if (match) {
                // Only the paper's number is sent, not the size that led to it.
                s.paper_size = match->paper;
                s.fields |= JS_PAPER_SIZE;
            }
            if (!found)
                fail("printer '" + p.name + "' has no paper '" + cl.paper + "'; its papers: " +
                     joined(papers, 16) + see);
        }
    }
    if (!cl.tray.empty()) {
        std::vector<std::string> trays;
        for (const auto &t : caps.sources)
            trays.push_back(std::to_string(t.id) + " '" + t.name + "'");
        // Fewer than 6 digits keep std::stoul from overflowing; a longer run of digits is looked
        // up as a name instead. A number is checked against the count of trays, so this relies on
        // tray ids running from 1 without gaps.
        if (cl.tray.find_first_not_of("0123456789") == std::string::npos && cl.tray.size() < 6) {
            const unsigned long id = std::stoul(cl.tray);
            if (id < 1 || id > caps.sources.size())
                fail("printer '" + p.name + "' has no tray " + cl.tray + "; its trays: " +
                     joined(trays) + see);
            s.default_source = static_cast<uint32_t>(id);
        } else {
            for (const auto &t : caps.sources)
                if (t.name == cl.tray)
                    s.default_source = t.id;
            // 0 is the value of a tray not set, so it doubles as the sign that no name matched.
            // Names are compared exactly, letter case included.
            if (!s.default_source)
                fail("printer '" + p.name + "' has no tray '" + cl.tray + "'; its trays: " +
                     joined(trays) + see);
        }
    }
    const std::string not_sent = "; not sent to CUPS";
    // Starts at 2, so "none", which is 1, is still sent to a printer that prints on one side: it
    // asks for nothing the printer lacks.
    if (s.duplex >= 2 && !caps.duplex_supported) {
        warn("--duplex: printer '" + p.name + "' prints on one side only" + not_sent);
        s.duplex = 0;
    }
    // Gray and mono stay as they are, since a monochrome printer can do both.
    if (s.color == 1 && !caps.color_supported) {
        warn("--color color: printer '" + p.name + "' prints in monochrome only" + not_sent);
        s.color = 0;
    }
    if ((s.fields & JS_COLLATE) && !caps.collate_supported) {
        warn("--collate: printer '" + p.name + "' does not collate copies" + not_sent);
        // The bit and the value are cleared together, so that fields does not announce a setting
        // that is no longer there.
        s.fields &= ~JS_COLLATE;
        s.collate = 0;
    }
    // Testing the X bit is enough, because parsing sets both resolution bits together. Both
    // directions must match one entry of the record: 600x1200 is not offered by a printer that
    // lists 600 and 1200.
    if (s.fields & JS_X_RESOLUTION) {
        bool offered = false;
        for (const auto &r : caps.resolutions)
            offered |= r.x_dpi == s.x_resolution && r.y_dpi == s.y_resolution;
        // Dropped for print alone; a surface query keeps a resolution the record does not list and
        // leaves the answer to the service.
        if (!offered && cl.command == "print") {
            warn("--dpi " + resolution_text(s.x_resolution, s.y_resolution) + ": printer '" + p.name +
                 "' offers " + (caps.resolutions.empty() ? "no resolutions" : resolutions_text(caps) + " dpi") +
                 not_sent);
            s.fields &= ~(JS_X_RESOLUTION | JS_Y_RESOLUTION);
            s.x_resolution = s.y_resolution = 0;
        }
    }
}

// A page image from a file, or from standard input for "-".
std::vector<uint8_t> read_image(const std::string &path)
{
    // Returns at least the two leading bytes of a JPEG or the four of a TIFF; everything else ends
    // the process. cmd_print depends on this when it looks at the first byte without a length
    // test.
    std::vector<uint8_t> data;
    if (path == "-") {
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        // One line for what is wrong with the path, as lp says it.
        struct stat st {};
        // Examined before opening, so that a missing file, a directory and a device get different
        // messages.
        if (stat(path.c_str(), &st) != 0)
            fail("cannot read " + path + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            fail(path + " is a directory, not a page image");
        if (!S_ISREG(st.st_mode))
            fail(path + " is not a regular file");
        std::ifstream in(path, std::ios::binary);
        if (!in)
            fail("cannot read " + path + ": " + std::strerror(errno));
        // The stream library reports a failed read by throwing.
        try {
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure &) {
            fail("cannot read " + path + ": " + std::strerror(errno));
        }
        if (in.bad())
            fail("cannot read " + path + ": " + std::strerror(errno));
    }
    const std::string what = path == "-" ? "standard input" : path;
    if (data.empty())
        fail(what + " is empty");
    // Only the signature is checked here; damage further in shows when the page is decoded. TIFF
    // has two signatures, "II" for little-endian and "MM" for big-endian files, and since they
    // contain a zero byte they are compared with memcmp over a fixed length.
    bool jpeg = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    bool tiff = data.size() >= 4 && (std::memcmp(data.data(), "II*\0", 4) == 0 ||
                                     std::memcmp(data.data(), "MM\0*", 4) == 0);
    if (!jpeg && !tiff)
        fail(what + " is not a JPEG or TIFF image");
    return data;
}

// The highest id among this user's jobs on `queue` when `after` is
// negative; else the lowest id above `after` of a job titled as the
// service titles its jobs: the job a print made. 0 when there is none.
int job_id_on(const std::string &queue, int after)
{
    // cmd_print calls this before the job with a negative value and afterwards with that result.
    // With titled jobs 43 and 45 and an `after` of 41 the answer is 43: the lowest is taken so
    // that a later print of the same user does not pass for this one.
    cups_job_t *jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 1, CUPS_WHICHJOBS_ALL);
    int found = 0;
    // cupsGetJobs2 returns -1 on failure, so the loop does not run and the answer is 0, the same
    // as for no jobs.
    for (int i = 0; i < n; ++i) {
        const int id = jobs[i].id;
        if (after < 0)
            found = std::max(found, id);
        else if (id > after && (found == 0 || id < found) && jobs[i].title &&
                 std::strcmp(jobs[i].title, "rizarur") == 0)
            found = id;
    }
    cupsFreeJobs(n, jobs);
    return found;
}

// One page of a print: a file, or one image of a TIFF of several.
struct page_item {
    // Index into the list of files read, so the pages of one TIFF share its bytes instead of
    // holding a copy each.
    size_t file = 0;
    uint32_t directory = 0; // a TIFF's directory of the page; 0: the file as it is
    std::string label;      // "a3.jpg", "scan.tif page 3"
};

// Why a page the service refused was refused, found by decoding the pages
// in order as the service does: "page 2 (b.jpg): damaged JPEG (...)"; ""
// when every page decodes here.
std::string page_fault(const std::vector<std::vector<uint8_t>> &files, const std::vector<page_item> &pages)
{
    // Logging is switched off before decoding, so that the image code's messages do not mix with
    // the outcome this command prints.
    log_init(plgr);
    log_set_level(plgr, LEVEL_NONE);
    // Without both decoders no page can be judged; the empty text makes the caller report the
    // status on its own.
    if (ltiff_open(plgr) != 0 || ljpeg_open(plgr) != 0)
        return "";
    // The converted page is not wanted, only whether the image decodes; returning true keeps the
    // conversion going to the end.
    struct discard final : page_sink {
        bool write(const char *, size_t) override { return true; }
    } sink;
    for (size_t i = 0; i < pages.size(); ++i) {
        // Cuts the page out of its file in the same way as the sending loop does, so the bytes
        // tested here are the bytes that were sent.
        const auto bytes = zclient::tiff_page(files[pages[i].file], pages[i].directory);
        // Stops at the first bad image and reads the fault straight after the call that set it,
        // before another decode could replace it. Results other than bad_image are passed over, so
        // a page refused for another reason can leave the text empty.
        if (write_ps_page(bytes, ps_page_area{}, page_format::hex, sink) == page_result::bad_image)
            return "page " + std::to_string(i + 1) + " (" + pages[i].label + "): " + last_image_fault().text;
    }
    return "";
}

// What CUPS says of a job: its state reasons and the printer's message of
// it; "" when CUPS does not tell. Its state in `state` (0: not told).
std::string cups_job_reasons(int id, int *state = nullptr)
{
    std::string why;
    const int told = scheduler_job_state(CUPS_HTTP_DEFAULT, scheduler_job_uri(id), &why);
    if (state)
        *state = told;
    // Without a state the reasons are dropped too, so a non-empty text comes only with a state
    // that CUPS did tell.
    return told ? why : "";
}

// Why CUPS refused a job it made none of: the queue's state.
std::string queue_refusal(const std::string &printer)
{
    dest_ptr dest = cups_dest_of(printer);
    // The error text belongs to the lookup just made and is read before a further CUPS call can
    // replace it.
    if (!dest)
        return std::string("CUPS at ") + cupsServer() + " did not answer: " + cupsLastErrorString();
    const queue_state qs = state_of(printer);
    // Shows the queue without its instance, since the queue is what takes or refuses jobs. A
    // refusing queue with a reason gives, for example, "'laser' is not accepting jobs; CUPS:
    // paused"; a queue with nothing to report gives an empty text.
    std::string out = qs.accepting ? "" : "'" + printer.substr(0, printer.find('/')) + "' is not accepting jobs";
    if (const char *r = cupsGetOption("printer-state-reasons", dest->num_options, dest->options);
        r && std::strcmp(r, "none") != 0)
        out += (out.empty() ? "" : "; ") + std::string("CUPS: ") + r;
    return out;
}

// Waits for Enter on standard input, or for `seconds` when given, while
// `still_held` says the job waits in CUPS: false once CUPS released or
// ended it itself.
template <typename Held>
bool wait_release(int seconds, Held still_held)
{
    // Negative seconds mean waiting for Enter. The end is then not used, and the maximum with 0
    // merely keeps it a sensible time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
    for (;;) {
        // Asked first in each round, so a job that CUPS has already released or ended is noticed
        // even when the time is 0 or Enter is waiting.
        if (!still_held())
            return false;
        if (seconds >= 0) {
            if (std::chrono::steady_clock::now() >= end)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            continue;
        }
        // Polls for 250 ms at a time instead of blocking on a read, so that the job's state in
        // CUPS is asked again between the rounds.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 250) > 0) {
            // What was typed does not matter. End of input makes poll return as well, so a closed
            // or empty standard input releases the job at once.
            char line[64];
            (void)!std::fgets(line, sizeof line, stdin);
            return true;
        }
    }
}

// Takes its own copy of the command line, since apply_caps changes it. Files are read and split
// into pages before connecting, so an unreadable file creates no job. Then come start-doc, the
// hold if asked for, the pages, end-doc and the wait for the outcome, in that order and under one
// key.
int cmd_print(command_line cl)
{
    const std::vector<std::string> files(cl.operands.begin() + 1, cl.operands.end());
    if (cl.hold && cl.release_after < 0 &&
        std::find(files.begin(), files.end(), "-") != files.end())
        usage_error("--hold without --release-after reads Enter from standard input, which "
                    "holds a page",
                    "print");
    std::vector<std::vector<uint8_t>> data;
    std::vector<page_item> pages;
    for (size_t f = 0; f < files.size(); ++f) {
        data.push_back(read_image(files[f]));
        const std::string label = files[f] == "-" ? "standard input" : files[f];
        const auto &d = data.back();
        // The first byte is enough after read_image: a TIFF starts with 'I' or 'M', a JPEG with
        // 0xFF.
        const bool tiff = d[0] == 'I' || d[0] == 'M';
        const zclient::tiff_chain chain = tiff ? zclient::tiff_directories(d) : zclient::tiff_chain{};
        if (chain.end == zclient::tiff_chain::too_many)
            fail(label + " has more than " + std::to_string(zclient::MAX_TIFF_PAGES) + " pages");
        // A damaged chain without a single directory gives no warning; the file then goes out
        // unchanged as one page, for the service to judge.
        if (chain.end == zclient::tiff_chain::damaged && !chain.directories.empty())
            warn(label + ": its chain of pages ends damaged after page " +
                 std::to_string(chain.directories.size()) + "; the pages before are printed");
        // A JPEG, with its empty chain, and a TIFF of one page are sent as they are, which the
        // directory 0 stands for in tiff_page.
        if (chain.directories.size() <= 1) {
            pages.push_back({f, 0, label});
            continue;
        }
        // A scan.tif with three directories adds three items for the same file, labelled "scan.tif
        // page 1" to "scan.tif page 3".
        for (size_t i = 0; i < chain.directories.size(); ++i)
            pages.push_back({f, chain.directories[i], label + " page " + std::to_string(i + 1)});
    }
    auto c = connect_ready();
    auto list = printers_of(c);
    const auto &p = find_printer(list, cl.operands[0]);
    apply_caps(cl, p, caps_of(p));

    // The process id serves as the job's key; the pages, end-doc, job control and the wait below
    // must carry the same value to concern this job.
    const uint32_t key = static_cast<uint32_t>(getpid());
    const bool terminal = isatty(STDERR_FILENO);
    // CUPS lists jobs by queue, so the instance is cut off: "laser/draft" is looked up as "laser".
    const std::string queue = p.name.substr(0, p.name.find('/'));
    // Must be taken before start_doc; taken later it could already include the new job, which
    // would then count as an old one and not be found.
    const int before = job_id_on(queue, -1);
    if (!c.start_doc(key, p.id, cl.settings))
        fail("the connection to the service was lost");
    // Sent ahead of the first page, so that the hold request reaches the service before there is
    // anything to print.
    if (cl.hold)
        c.job_ctl(key, JOB_CTL_HOLD);
    // The job's name in CUPS as soon as it exists, as lp tells it; a job
    // refused at once ends before.
    std::optional<int8_t> status;
    uint32_t cups_id = 0;
    int id = 0;
    // Up to 30 rounds with a wait of 100 ms each, about 3 s plus the time of the CUPS queries. The
    // wait for an outcome serves as the pause and also catches an early refusal. Finding no id
    // here is no failure; printing goes on, and the outcome message may still bring the id.
    for (int tries = 0; tries < 30 && !id && !status; ++tries) {
        id = job_id_on(queue, before);
        if (!id)
            status = c.wait_completed(key, 100, &cups_id);
    }
    // Reads id at the time of the call, so messages after the outcome use the id the service sent,
    // if it sent one.
    auto job_name = [&] { return id > 0 ? queue + "-" + std::to_string(id) : std::string("no CUPS job"); };
    // With --json standard output carries the outcome alone.
    FILE *notes = cl.json ? stderr : stdout;
    if (id) {
        std::fprintf(notes, "request id is %s (%zu page%s)\n", job_name().c_str(), pages.size(),
                     pages.size() == 1 ? "" : "s");
        std::fflush(notes);
    }
    // The one outcome line (or object) of the job.
    auto outcome = [&](int8_t st, const std::string &text, const std::string &why) {
        // For an accepted job the reason picks the word: empty reads as "completed", a reason as
        // "queued". The returned value is meant to be the command's exit status, 0 for STATUS_OK
        // and 1 otherwise.
        if (cl.json) {
            std::cout << json{{"job", id > 0 ? json(job_name()) : json(nullptr)},
                              {"printer", p.name},
                              {"pages", pages.size()},
                              {"status", st},
                              {"outcome", text},
                              {"reason", why}}
                             .dump(2)
                      << "\n";
        } else if (st == STATUS_OK) {
            std::printf("job %s (%s): %zu page%s on '%s' %s%s%s\n", why.empty() ? "completed" : "queued",
                        job_name().c_str(), pages.size(), pages.size() == 1 ? "" : "s", p.name.c_str(),
                        text.c_str(), why.empty() ? "" : ": ", why.c_str());
        } else {
            std::printf("job failed (%s): %s (status %d)%s%s\n", job_name().c_str(), text.c_str(), st,
                        why.empty() ? "" : ": ", why.c_str());
        }
        return st == STATUS_OK ? 0 : EXIT_FAILED;
    };
    // --timeout bounds the whole wait from here on: the pages' sending (a
    // service held up by its scheduler takes them in no faster than it
    // hands them on), and the wait for the outcome.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cl.timeout);
    // Stops at 0 once the deadline has passed, so the later wait gets no negative time.
    auto time_left = [&] {
        return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    };
    // Sends end by then: false, errno EAGAIN, once the time is up.
    c.send_within(deadline);
    auto unsent = [&](size_t sent) {
        std::fprintf(stderr, "%s: %zu of %zu page%s sent within %d s: %s is cancelled as the connection "
                             "ends\n",
                     PROGRAM, sent, pages.size(), pages.size() == 1 ? "" : "s", cl.timeout, job_name().c_str());
        return EXIT_PENDING;
    };
    // Skipped altogether when the outcome came while the id was being looked for: there is no job
    // left to send pages to.
    for (size_t i = 0; !status && i < pages.size(); ++i) {
        const auto image = zclient::tiff_page(data[pages[i].file], pages[i].directory);
        if (!c.page(key, image)) {
            // errno has to be read directly after the failed send; EAGAIN marks the deadline,
            // other values a broken connection.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return unsent(i);
            fail("the connection to the service was lost");
        }
        // The progress line rewrites itself with a carriage return, which makes sense on a
        // terminal and would clutter a log.
        if (terminal)
            std::fprintf(stderr, "\rpage %zu/%zu sent (%s)%s", i + 1, pages.size(),
                         pages[i].label.c_str(), i + 1 == pages.size() ? "\n" : "");
        // Counts the pages sent over all files together. The command ends here with success and
        // waits for no outcome, as the cancel was what the user asked for.
        if (cl.cancel_after_page > 0 && static_cast<size_t>(cl.cancel_after_page) == i + 1) {
            c.job_ctl(key, JOB_CTL_CANCEL);
            std::printf("job cancelled after page %zu\n", i + 1);
            return 0;
        }
    }
    // The document ends with its last page, also when the job is held: CUPS
    // holds it with all its pages, to be released here or in CUPS.
    if (!status) {
        // A failure other than the deadline is not reported yet: the wait that follows can still
        // pick up an outcome that arrived before the connection closed, and otherwise finds it
        // closed.
        if (!c.end_doc(key, static_cast<uint32_t>(pages.size())) &&
            (errno == EAGAIN || errno == EWOULDBLOCK))
            return unsent(pages.size());
        status = c.wait_completed(key, static_cast<int>(time_left()), &cups_id);
    }
    // What follows (a release, a cancel) is no longer the job's wait.
    c.send_within(std::nullopt);
    if (!status) {
        if (c.closed())
            fail("the service closed the connection before " + job_name() + " completed");
        std::fprintf(stderr, "%s: no outcome within %d s: %s goes on in CUPS ('lpstat -W all -o %s' shows it, 'cancel %s' stops it)\n",
                     PROGRAM, cl.timeout, job_name().c_str(), queue.c_str(), id > 0 ? job_name().c_str() : queue.c_str());
        return EXIT_PENDING;
    }
    // The id from the service replaces the one guessed from the CUPS job list, which could belong
    // to another print of this user.
    if (cups_id > 0)
        id = static_cast<int>(cups_id);
    if (*status == STATUS_OK && cl.hold && id > 0) {
        int state = 0;
        std::string why;
        // A state CUPS does not tell (a scheduler away for a moment) is no
        // end of the hold.
        auto held = [&] {
            // Refreshes state and why on each call; the code after the wait decides by the values
            // the last call left there.
            why = cups_job_reasons(id, &state);
            return state == IPP_JSTATE_HELD || state == 0;
        };
        std::fprintf(stderr, "%s held in CUPS; %s\n", job_name().c_str(),
                     cl.release_after >= 0 ? ("released in " + std::to_string(cl.release_after) + " s").c_str()
                                           : "press Enter to release it");
        if (wait_release(cl.release_after, held)) {
            c.job_ctl(key, JOB_CTL_RELEASE);
            // Gives CUPS up to 50 rounds of 100 ms, about 5 s, to show the job as no longer held.
            // A state that stays unknown counts as unconfirmed and fails below.
            for (int tries = 0; tries < 50 && held(); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (state == IPP_JSTATE_HELD || state == 0)
                fail("the release of " + job_name() + " was not confirmed by CUPS");
        } else if (state != IPP_JSTATE_CANCELED && state != IPP_JSTATE_ABORTED) {
            std::fprintf(notes, "%s released in CUPS\n", job_name().c_str());
        }
        // Covers a job ended during the hold as well as one that ended right after the release.
        if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED)
            return outcome(STATUS_JOB_CANCELED, "cancelled or aborted in CUPS while held", why);
    }
    if (*status != STATUS_OK) {
        std::string why;
        // For these two statuses the fault lies in a page, so the pages are decoded again here to
        // name it; otherwise CUPS is asked about the job.
        if (*status == STATUS_BAD_PAGE || *status == STATUS_PAGE_TOO_LARGE)
            why = page_fault(data, pages);
        else if (id > 0)
            why = cups_job_reasons(id);
        // A failed job without reasons of its own may never have been made in CUPS; the state of
        // the queue is then the best explanation left.
        if (why.empty() && *status == STATUS_JOB_FAILED)
            why = queue_refusal(p.name);
        return outcome(*status, zclient::status_text(*status), why);
    }
    // Accepted by CUPS on a queue that is stopped: the job waits there.
    std::string stopped;
    // The text "no reason given" matters beyond its wording: an empty reason would make outcome
    // report the waiting job as "completed".
    if (scheduler_queue_stopped(CUPS_HTTP_DEFAULT, p.name, stopped))
        return outcome(STATUS_OK, "accepted by CUPS, waiting: the printer is stopped",
                       stopped.empty() ? "no reason given" : stopped);
    return outcome(STATUS_OK, zclient::status_text(STATUS_OK), "");
}

int cmd_surface(command_line cl)
{
    auto c = connect_ready();
    auto list = printers_of(c);
    const auto &p = find_printer(list, cl.operands[0]);
    apply_caps(cl, p, caps_of(p));
    zclient::surface_query q;
    q.printer_id = p.id;
    const auto &s = cl.settings;
    // surface_query has no members for copies and collate, so their bits are cleared and fields
    // names nothing the query does not carry.
    q.fields = s.fields & ~(JS_COPIES | JS_COLLATE);
    q.paper_size = s.paper_size;
    q.paper_width = s.paper_width;
    q.paper_length = s.paper_length;
    q.x_resolution = s.x_resolution;
    q.y_resolution = s.y_resolution;
    q.orientation = s.orientation;
    q.scale = s.scale;
    int8_t status = 0;
    // A surface query makes no job and leaves nothing to undo; the connection closes when the
    // command returns.
    auto info = c.query_surface(q, status);
    if (!info)
        fail("no surface reply (status " + std::to_string(status) + ")");
    if (cl.json) {
        const json out = {{"printer", p.name},
                          {"page_mm", {info->phys_width_mm, info->phys_height_mm}},
                          {"page_pixels", {info->phys_width, info->phys_height}},
                          {"printable_pixels", {info->printable_width, info->printable_height}},
                          {"offset_pixels", {info->offset_x, info->offset_y}},
                          {"dpi", {info->x_dpi, info->y_dpi}},
                          {"scale_percent", info->scale_x},
                          {"bits_per_pixel", info->bits_per_pixel}};
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    std::printf("page          %u x %u mm, %u x %u pixels\n", info->phys_width_mm,
                info->phys_height_mm, info->phys_width, info->phys_height);
    std::printf("printable     %u x %u pixels, from %u, %u pixels\n", info->printable_width,
                info->printable_height, info->offset_x, info->offset_y);
    std::printf("resolution    %u x %u dpi\n", info->x_dpi, info->y_dpi);
    std::printf("scale         %u %%\n", info->scale_x);
    std::printf("bits/pixel    %u\n", info->bits_per_pixel);
    return 0;
}

// The local time now, to the millisecond.
std::string time_stamp()
{
    // Seconds and milliseconds come from one reading of the clock; two readings could fall on
    // either side of a full second and give a time that is off by one.
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char out[40];
    std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(ms.count()));
    return out;
}

int cmd_watch(const command_line &cl)
{
    auto c = connect_ready();
    // Names by identifier, for the notices of removals.
    std::map<uint32_t, std::string> names;
    // A removal notice carries just the identifier, so the names are remembered from the start and
    // kept up to date with each addition.
    for (const auto &p : printers_of(c))
        names[p.id] = p.name;
    // With --json standard output carries nothing but the notices.
    std::fprintf(cl.json ? stderr : stdout, "watching printer notices; Ctrl-C ends\n");
    std::fflush(stdout);
    auto notice = [&](const char *event, uint32_t id, const std::string &name, bool is_default) {
        if (cl.json)
            std::cout << json{{"time", time_stamp()}, {"event", event}, {"id", id},
                              {"name", name}, {"default", is_default}}.dump()
                      << std::endl;
        else
            std::printf("%s %s %u '%s'%s\n", time_stamp().c_str(), event, id, name.c_str(),
                        is_default ? " (default)" : "");
        // Flushed after each notice, because output to a pipe or file is otherwise held back in a
        // buffer and a reader would see it late.
        std::fflush(stdout);
    };
    for (;;) {
        // The hour is no limit on watching: a read that times out on an open connection simply
        // starts again. The loop ends when the service closes the connection or a signal stops the
        // process.
        auto m = c.read(3600 * 1000);
        if (!m) {
            if (c.closed())
                fail("the service closed the connection");
            continue;
        }
        if (m->header.cmd == CMD_PRINTER_PLUGGED) {
            size_t used = 0;
            // A record that cannot be parsed is passed over without a notice. An identifier seen
            // before gets its new name.
            if (auto p = zclient::parse_printer_info(m->payload, used)) {
                names[p->id] = p->name;
                notice("added", p->id, p->name, p->is_default);
            }
        } else if (m->header.cmd == CMD_PRINTER_UNPLUGGED && m->payload.size() == 4) {
            // The size test above guarantees the four bytes read here.
            const uint32_t id = get_u32(m->payload.data());
            auto name = names.find(id);
            // The notice comes before the erase, since the name is read through the iterator that
            // erase invalidates. An identifier not seen before is shown as "?".
            notice("removed", id, name == names.end() ? "?" : name->second, false);
            if (name != names.end())
                names.erase(name);
        }
    }
}

// A process of the service as /proc shows it.
struct service_process {
    pid_t pid = 0, parent = 0;
    uid_t uid = 0;
    // Counted in clock ticks since boot, as /proc gives it; cmd_status converts it to seconds.
    unsigned long long start_ticks = 0;
};

// A snapshot of the processes whose command name is exactly "zozerode", daemon and children alike;
// telling them apart by parent is left to cmd_status. Without a readable /proc the result is
// empty.
std::vector<service_process> service_processes()
{
    std::vector<service_process> found;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc)
        return found;
    while (dirent *e = readdir(proc.get())) {
        // Process directories have purely numeric names; the other entries of /proc are skipped.
        if (std::string(e->d_name).find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string base = std::string("/proc/") + e->d_name;
        std::ifstream stat_file(base + "/stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ... ; comm may hold blanks and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != "zozerode")
            continue;
        // Skips the closing parenthesis and the blank after it, so the fields start at the state.
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;)
            fields.push_back(f);
        // After comm: state (3), ppid (4), ..., starttime (22).
        if (fields.size() < 20)
            continue;
        // An index is the field's number less 3: the parent, field 4, is fields[1] and the start
        // time, field 22, is fields[19], which is why at least 20 are required.
        service_process p;
        p.pid = static_cast<pid_t>(std::stol(e->d_name));
        p.parent = static_cast<pid_t>(std::stol(fields[1]));
        p.start_ticks = std::stoull(fields[19]);
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0)
                p.uid = static_cast<uid_t>(std::stoul(line.substr(4)));
        found.push_back(p);
    }
    return found;
}

// Falls back to the number when the account has no name or its entry does not fit the buffer, so
// there is a text to show in either case.
std::string user_name(uid_t uid)
{
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name)
        return pw.pw_name;
    return std::to_string(uid);
}

// Shows the two largest units and drops the rest without rounding: 90061 gives "1 d 1 h", 3725
// gives "1 h 02 min" and 75 gives "1 min 15 s".
std::string duration_text(long long seconds)
{
    char out[64];
    if (seconds >= 86400)
        std::snprintf(out, sizeof out, "%lld d %lld h", seconds / 86400, seconds % 86400 / 3600);
    else if (seconds >= 3600)
        std::snprintf(out, sizeof out, "%lld h %02lld min", seconds / 3600, seconds % 3600 / 60);
    else if (seconds >= 60)
        std::snprintf(out, sizeof out, "%lld min %02lld s", seconds / 60, seconds % 60);
    else
        std::snprintf(out, sizeof out, "%lld s", seconds);
    return out;
}

// The service's jobs that CUPS has not finished, as CUPS shows them to the
// caller (other users' job names may be hidden).
std::vector<std::string> active_service_jobs()
{
    cups_job_t *jobs = nullptr;
    // Null and 0 ask for all queues and all users, unlike job_id_on, which looks at the caller's
    // own jobs on one queue.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
        if (jobs[i].title && std::strcmp(jobs[i].title, "rizarur") == 0)
            ids.push_back(std::string(jobs[i].dest ? jobs[i].dest : "") + "-" + std::to_string(jobs[i].id));
    cupsFreeJobs(n, jobs);
    return ids;
}

// Opens the connection itself instead of through connect_ready, because a connection that ends
// before its handshake is a result to report here and not a failure. A refused handshake or one
// that times out still ends the command.
int cmd_status(const command_line &cl)
{
    // The processes first: this command's own connection gets one too.
    const auto processes = service_processes();
    auto c = connection::open();
    if (!c)
        fail(std::string("cannot connect to the service (abstract socket zevi25005): ") + std::strerror(errno) +
             "; is zozerode running?");
    if (const auto wrong = zclient::foreign_service(c->fd()))
        fail(*wrong);
    // The service's own facts come whatever the scheduler's state: a
    // client process that cannot read the printers ends before its
    // handshake, and only the version is then unknown.
    const int handshake = c->handshake();
    if (handshake > 0)
        fail("the service refused the handshake: status " + std::to_string(handshake) + " (" +
             zclient::status_text(static_cast<int8_t>(handshake)) + ")");
    if (handshake < 0 && !c->closed())
        fail("no handshake from the service within 5 s");
    const bool answered = handshake == 0;
    // Empty when CUPS answers. The text decides further down whether the jobs are asked for at
    // all.
    const std::string cups_error = scheduler_unreachable_reason(5000);
    // The daemon this connection reached, which the socket names: services
    // of other namespaces are none of this one's business.
    const pid_t daemon_pid = c->service_pid();
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    const long ticks = sysconf(_SC_CLK_TCK);
    const auto daemon = std::find_if(processes.begin(), processes.end(),
                                     [&](const auto &p) { return p.pid == daemon_pid; });
    // -1 stands for a daemon not found in the snapshot. Otherwise it is the system's uptime less
    // the start time: 5000 s of uptime and a start at 400000 ticks, with 100 ticks a second, give
    // 1000 s.
    long long up = -1;
    if (daemon != processes.end())
        up = static_cast<long long>(uptime) -
             static_cast<long long>(daemon->start_ticks / static_cast<unsigned long long>(ticks));
    // Client processes are the daemon's direct children in the snapshot. The test for a positive
    // pid keeps processes whose parent is shown as 0 from being counted when the daemon is
    // unknown.
    std::vector<std::pair<pid_t, std::string>> clients;
    for (const auto &p : processes)
        if (daemon_pid > 0 && p.parent == daemon_pid)
            clients.emplace_back(p.pid, user_name(p.uid));
    // An absent value means that CUPS could not be asked, an empty list that it has no such jobs;
    // JSON shows null for the first and 0 for the second.
    const auto jobs = cups_error.empty() ? std::optional(active_service_jobs()) : std::nullopt;
    if (cl.json) {
        json list = json::array();
        for (const auto &[pid, user] : clients)
            list.push_back({{"pid", pid}, {"user", user}});
        // Unknown facts are written as null and their keys stay, so a reader finds the same keys
        // whatever the state of the service.
        const json out = {{"version", answered ? json(c->service_version()) : json(nullptr)},
                          {"protocol", answered ? json(c->service_protocol()) : json(nullptr)},
                          {"pid", daemon_pid > 0 ? json(daemon_pid) : json(nullptr)},
                          {"uptime_s", up >= 0 ? json(up) : json(nullptr)},
                          {"clients", list},
                          {"active_jobs", jobs ? json(jobs->size()) : json(nullptr)},
                          {"active_job_ids", jobs ? json(*jobs) : json(nullptr)},
                          {"cups", {{"server", cupsServer()},
                                    {"reachable", cups_error.empty()},
                                    {"error", cups_error.empty() ? json(nullptr) : json(cups_error)}}}};
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    if (answered)
        std::printf("service     zozerode %s (protocol 0x%x)\n", c->service_version().c_str(), c->service_protocol());
    else
        std::printf("service     zozerode, version unknown: the connection ended before its handshake\n");
    // Without the daemon's entry in /proc its children cannot be found either, so the clients line
    // is left out instead of showing a misleading 0.
    if (daemon_pid <= 0 || up < 0) {
        std::printf("process     not visible in /proc\n");
    } else {
        std::vector<std::string> names;
        for (const auto &[pid, user] : clients)
            names.push_back(std::to_string(pid) + " " + user);
        std::printf("process     %ld, up %s\n", static_cast<long>(daemon_pid), duration_text(up).c_str());
        std::printf("clients     %zu%s%s\n", clients.size(), clients.empty() ? "" : ": ",
                    clients.empty() ? "" : joined(names).c_str());
    }
    if (jobs)
        std::printf("jobs        %zu active in CUPS%s%s\n", jobs->size(), jobs->empty() ? "" : ": ",
                    jobs->empty() ? "" : joined(*jobs).c_str());
    if (cups_error.empty())
        std::printf("cups        %s: answering\n", cupsServer());
    else
        std::printf("cups        %s: cannot be reached (%s)\n", cupsServer(), cups_error.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    command_line cl = parse_command_line(argc, argv);
    // Version wins over help when both are given; neither needs the service.
    if (cl.version) {
        std::printf("%s %s\n", PROGRAM, PROGRAM_VERSION);
        return 0;
    }
    if (cl.help) {
        // Parsing returned before it checked the command, so an unknown name next to --help is
        // caught here.
        if (const command_info *c = find_command(cl.command))
            command_usage(*c);
        else if (!cl.command.empty())
            usage_error("unknown command '" + cl.command + "'");
        else
            usage(stdout);
        return 0;
    }
    if (cl.command == "printers")
        return cmd_printers(cl);
    if (cl.command == "caps")
        return cmd_caps(cl);
    if (cl.command == "print")
        return cmd_print(cl);
    if (cl.command == "surface")
        return cmd_surface(cl);
    if (cl.command == "watch")
        return cmd_watch(cl);
    // status is what remains: parse_command_line has already refused names outside the commands
    // table.
    return cmd_status(cl);
}
