// zozerode-client: what a remote session sees of this machine's printers,
// printing through the service, surface queries and printer notices.
#include "client.h"
#include "windows.h"

#include <cups/cups.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using zclient::connection;

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;

void usage(FILE *out)
{
    std::fputs(
        "Usage: zozerode-client COMMAND [ARGUMENTS]\n"
        "  printers [--json]            list the printers the service offers\n"
        "  caps PRINTER                 show a printer's capabilities in full\n"
        "  print PRINTER FILE...        print JPEG or TIFF files, one page each\n"
        "  surface PRINTER              show the printable surface for the options\n"
        "  watch                        print printer-added and -removed notices\n"
        "PRINTER is a name or an identifier. Options of print and surface:\n"
        "  --copies N  --duplex long|short|none  --color color|gray|mono\n"
        "  --paper NUMBER|FORM|WxHmm  --tray N|NAME  --landscape  --dpi X[xY]\n"
        "  --scale PERCENT  --collate  --timeout SECONDS\n"
        "  --hold [--release-after SECONDS]  --cancel-after-page N   (print only)\n",
        out);
}

[[noreturn]] void fail(int status, const std::string &message)
{
    std::fprintf(stderr, "zozerode-client: %s\n", message.c_str());
    std::exit(status);
}

connection connect_ready()
{
    auto c = connection::open();
    if (!c)
        fail(EXIT_USAGE, std::string("cannot connect to the service (abstract socket zevi25005): ") +
                             std::strerror(errno) + "; is zozerode running?");
    int status = c->handshake();
    if (status < 0)
        fail(EXIT_FAILED, "no handshake from the service");
    if (status != 0)
        fail(EXIT_FAILED, "the service refused the handshake: status " + std::to_string(status) +
                              " (" + zclient::status_text(static_cast<int8_t>(status)) + ")");
    return std::move(*c);
}

std::vector<zclient::printer> printers_of(connection &c)
{
    auto list = c.printer_list();
    if (!list)
        fail(EXIT_FAILED, "no printer list from the service");
    return *list;
}

const zclient::printer &find_printer(const std::vector<zclient::printer> &list,
                                     const std::string &which)
{
    for (const auto &p : list)
        if (p.name == which)
            return p;
    char *end = nullptr;
    unsigned long id = std::strtoul(which.c_str(), &end, 10);
    if (end && *end == '\0' && !which.empty())
        for (const auto &p : list)
            if (p.id == id)
                return p;
    fail(EXIT_USAGE, "unknown printer '" + which + "'");
}

zclient::caps caps_of(const zclient::printer &p)
{
    auto caps = zclient::parse_caps(p.caps);
    if (!caps)
        fail(EXIT_FAILED, "the capability record of '" + p.name + "' is malformed");
    return *caps;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string resolutions_text(const zclient::caps &c)
{
    std::string out;
    for (const auto &r : c.resolutions) {
        if (!out.empty())
            out += ",";
        out += r.x_dpi == r.y_dpi ? std::to_string(r.x_dpi)
                                  : std::to_string(r.x_dpi) + "x" + std::to_string(r.y_dpi);
    }
    return out.empty() ? "-" : out;
}

int cmd_printers(bool json)
{
    auto c = connect_ready();
    auto list = printers_of(c);
    if (json) {
        std::printf("[");
        for (size_t i = 0; i < list.size(); ++i) {
            auto caps = caps_of(list[i]);
            std::printf("%s\n  {\"id\": %u, \"name\": %s, \"default\": %s, \"color\": %s, "
                        "\"duplex\": %s, \"papers\": %zu, \"trays\": %zu, \"resolutions\": [",
                        i ? "," : "", list[i].id, json_string(list[i].name).c_str(),
                        list[i].is_default ? "true" : "false", caps.color_supported ? "true" : "false",
                        caps.duplex_supported ? "true" : "false", caps.media.size(),
                        caps.sources.size());
            for (size_t r = 0; r < caps.resolutions.size(); ++r)
                std::printf("%s[%u, %u]", r ? ", " : "", caps.resolutions[r].x_dpi,
                            caps.resolutions[r].y_dpi);
            std::printf("]}");
        }
        std::printf("%s]\n", list.empty() ? "" : "\n");
        return 0;
    }
    std::printf("%-4s %-28s %-7s %-6s %-6s %6s %5s  %s\n", "ID", "NAME", "DEFAULT", "COLOR",
                "DUPLEX", "PAPERS", "TRAYS", "RESOLUTIONS");
    for (const auto &p : list) {
        auto caps = caps_of(p);
        std::printf("%-4u %-28s %-7s %-6s %-6s %6zu %5zu  %s\n", p.id, p.name.c_str(),
                    p.is_default ? "yes" : "", caps.color_supported ? "yes" : "no",
                    caps.duplex_supported ? "yes" : "no", caps.media.size(), caps.sources.size(),
                    resolutions_text(caps).c_str());
    }
    return 0;
}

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
        if (fields & bit)
            out += (out.empty() ? "" : " ") + std::string(name);
    return out.empty() ? "(none)" : out;
}

struct dests_free {
    void operator()(cups_dest_t *d) const { cupsFreeDests(1, d); }
};
struct dinfo_free {
    void operator()(cups_dinfo_t *d) const { cupsFreeDestInfo(d); }
};

// The CUPS name of each paper number of a printer, read from CUPS through
// the service's own capability code; empty when CUPS cannot be asked.
std::map<uint16_t, std::string> cups_media_names(const std::string &printer)
{
    const size_t slash = printer.find('/');
    const std::string queue = printer.substr(0, slash);
    const std::string instance = slash == std::string::npos ? "" : printer.substr(slash + 1);
    std::unique_ptr<cups_dest_t, dests_free> dest(cupsGetNamedDest(
        CUPS_HTTP_DEFAULT, queue.c_str(), instance.empty() ? nullptr : instance.c_str()));
    if (!dest)
        return {};
    std::unique_ptr<cups_dinfo_t, dinfo_free> dinfo(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest.get()));
    uint8_t *blob = nullptr;
    uint32_t len = 0;
    if (!dinfo || get_caps(dest.get(), dinfo.get(), &blob, &len) != 0)
        return {};
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(blob, &std::free);
    std::map<uint16_t, std::string> names;
    if (auto parsed = zclient::parse_caps({blob, len}))
        for (const auto &m : parsed->media) {
            char name[MEDIA_KEYWORD_SIZE] = {};
            if (get_media_name_by_id_from_caps(blob, m.paper, name, sizeof name))
                names[m.paper] = name;
        }
    return names;
}

int cmd_caps(const std::string &which)
{
    auto c = connect_ready();
    auto list = printers_of(c);
    const auto &p = find_printer(list, which);
    auto caps = caps_of(p);
    std::printf("printer %u '%s'%s, capability record of %zu bytes\n", p.id, p.name.c_str(),
                p.is_default ? " (default)" : "", p.caps.size());
    std::printf("colour %s, duplex %s, collate %s\n", caps.color_supported ? "yes" : "no",
                caps.duplex_supported ? "yes" : "no", caps.collate_supported ? "yes" : "no");
    std::printf("capabilities: %s\n", field_names(caps.fields).c_str());
    std::printf("sizes from %.1f x %.1f mm to %.1f x %.1f mm\n", caps.min_width / 10.0,
                caps.min_length / 10.0, caps.max_width / 10.0, caps.max_length / 10.0);
    std::printf("media (%zu):\n", caps.media.size());
    const auto names = cups_media_names(p.name);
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

// Options shared by print and surface.
struct print_options {
    zclient::job_settings settings;
    bool hold = false;
    int release_after = -1;
    int cancel_after_page = 0;
    int timeout = 120;
    std::string paper, tray;
    std::vector<std::string> files;
};

int number(const std::string &text, const char *what)
{
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 0 || v > 0x7FFFFFFF)
        fail(EXIT_USAGE, std::string("bad ") + what + " '" + text + "'");
    return static_cast<int>(v);
}

print_options parse_options(int argc, char **argv, int first, bool files_allowed)
{
    print_options o;
    auto &s = o.settings;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(EXIT_USAGE, a + " needs a value");
            return argv[++i];
        };
        if (a == "--copies") {
            s.copies = static_cast<uint32_t>(number(value(), "copies"));
            s.fields |= JS_COPIES;
        } else if (a == "--duplex") {
            std::string v = value();
            s.duplex = v == "none" ? 1 : v == "long" ? 2 : v == "short" ? 3 : 0;
            if (!s.duplex)
                fail(EXIT_USAGE, "--duplex takes long, short or none");
        } else if (a == "--color") {
            std::string v = value();
            s.color = v == "color" ? 1 : v == "gray" ? 2 : v == "mono" ? 3 : 0;
            if (!s.color)
                fail(EXIT_USAGE, "--color takes color, gray or mono");
        } else if (a == "--paper") {
            o.paper = value();
        } else if (a == "--tray") {
            o.tray = value();
        } else if (a == "--landscape") {
            s.orientation = 2;
            s.fields |= JS_ORIENTATION;
        } else if (a == "--dpi") {
            std::string v = value();
            auto x = v.find('x');
            s.x_resolution = static_cast<uint16_t>(number(v.substr(0, x), "resolution"));
            s.y_resolution = x == std::string::npos
                                 ? s.x_resolution
                                 : static_cast<uint16_t>(number(v.substr(x + 1), "resolution"));
            s.fields |= JS_X_RESOLUTION | JS_Y_RESOLUTION;
        } else if (a == "--scale") {
            s.scale = static_cast<uint16_t>(number(value(), "scale"));
            s.fields |= JS_SCALE;
        } else if (a == "--collate") {
            s.collate = 1;
            s.fields |= JS_COLLATE;
        } else if (a == "--timeout") {
            o.timeout = number(value(), "timeout");
        } else if (a == "--hold" && files_allowed) {
            o.hold = true;
        } else if (a == "--release-after" && files_allowed) {
            o.release_after = number(value(), "release time");
        } else if (a == "--cancel-after-page" && files_allowed) {
            o.cancel_after_page = number(value(), "page number");
        } else if (!a.empty() && a[0] == '-') {
            fail(EXIT_USAGE, "unknown option " + a);
        } else if (files_allowed) {
            o.files.push_back(a);
        } else {
            fail(EXIT_USAGE, "unexpected argument " + a);
        }
    }
    return o;
}

// Paper and tray names resolved against the printer's capability record.
void apply_caps(print_options &o, const zclient::caps &caps)
{
    auto &s = o.settings;
    if (!o.paper.empty()) {
        unsigned w = 0, l = 0;
        char mm[3] = {};
        bool all_digits = o.paper.find_first_not_of("0123456789") == std::string::npos;
        if (all_digits) {
            s.paper_size = static_cast<uint16_t>(number(o.paper, "paper"));
            s.fields |= JS_PAPER_SIZE;
        } else if (std::sscanf(o.paper.c_str(), "%ux%u%2s", &w, &l, mm) == 3 &&
                   std::strcmp(mm, "mm") == 0) {
            s.paper_width = w * 10;
            s.paper_length = l * 10;
            s.fields |= JS_PAPER_WIDTH | JS_PAPER_LENGTH;
        } else {
            bool found = false;
            for (const auto &m : caps.media)
                if (m.form_name == o.paper) {
                    s.paper_size = m.paper;
                    s.fields |= JS_PAPER_SIZE;
                    found = true;
                    break;
                }
            if (!found)
                fail(EXIT_USAGE, "the printer has no paper '" + o.paper + "'");
        }
    }
    if (!o.tray.empty()) {
        if (o.tray.find_first_not_of("0123456789") == std::string::npos) {
            s.default_source = static_cast<uint32_t>(number(o.tray, "tray"));
        } else {
            for (const auto &t : caps.sources)
                if (t.name == o.tray)
                    s.default_source = t.id;
            if (!s.default_source)
                fail(EXIT_USAGE, "the printer has no tray '" + o.tray + "'");
        }
    }
}

std::vector<uint8_t> read_image(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(EXIT_USAGE, "cannot read " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool jpeg = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    bool tiff = data.size() >= 4 && (std::memcmp(data.data(), "II*\0", 4) == 0 ||
                                     std::memcmp(data.data(), "MM\0*", 4) == 0);
    if (!jpeg && !tiff)
        fail(EXIT_USAGE, path + " is not a JPEG or TIFF image");
    return data;
}

// The highest id among this user's jobs on `queue` when `after` is
// negative; else the lowest id above `after` of a job titled as the
// service titles its jobs: the job a print made. 0 when there is none.
int job_id_on(const std::string &queue, int after)
{
    cups_job_t *jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 1, CUPS_WHICHJOBS_ALL);
    int found = 0;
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

// Waits for Enter on standard input, or for `seconds` when given.
void wait_release(int seconds)
{
    if (seconds >= 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return;
    }
    std::fprintf(stderr, "job held; press Enter to release it\n");
    char line[64];
    (void)!std::fgets(line, sizeof line, stdin);
}

int cmd_print(const std::string &which, print_options o)
{
    if (o.files.empty())
        fail(EXIT_USAGE, "print needs at least one file");
    std::vector<std::vector<uint8_t>> pages;
    for (const auto &f : o.files)
        pages.push_back(read_image(f));
    auto c = connect_ready();
    auto list = printers_of(c);
    const auto &p = find_printer(list, which);
    apply_caps(o, caps_of(p));

    const uint32_t key = static_cast<uint32_t>(getpid());
    const bool terminal = isatty(STDERR_FILENO);
    const std::string queue = p.name.substr(0, p.name.find('/'));
    const int before = job_id_on(queue, -1);
    if (!c.start_doc(key, p.id, o.settings))
        fail(EXIT_FAILED, "the connection to the service was lost");
    if (o.hold)
        c.job_ctl(key, JOB_CTL_HOLD);
    for (size_t i = 0; i < pages.size(); ++i) {
        if (!c.page(key, pages[i]))
            fail(EXIT_FAILED, "the connection to the service was lost");
        if (terminal)
            std::fprintf(stderr, "\rpage %zu/%zu sent (%s)%s", i + 1, pages.size(),
                         o.files[i].c_str(), i + 1 == pages.size() ? "\n" : "");
        if (o.cancel_after_page > 0 && static_cast<size_t>(o.cancel_after_page) == i + 1) {
            c.job_ctl(key, JOB_CTL_CANCEL);
            std::printf("job cancelled after page %zu\n", i + 1);
            return 0;
        }
    }
    if (o.hold) {
        wait_release(o.release_after);
        c.job_ctl(key, JOB_CTL_RELEASE);
    }
    c.end_doc(key, static_cast<uint32_t>(pages.size()));
    auto status = c.wait_completed(key, o.timeout * 1000);
    if (!status)
        fail(EXIT_FAILED, c.closed() ? "the service closed the connection before the job completed"
                                     : "no job-completed message within the time-out");
    const int id = job_id_on(queue, before);
    const std::string job = id > 0 ? queue + "-" + std::to_string(id) : "no CUPS job";
    if (*status != STATUS_OK) {
        std::printf("job failed (%s): %s (status %d)\n", job.c_str(),
                    zclient::status_text(*status), *status);
        return EXIT_FAILED;
    }
    std::printf("job completed (%s): %zu page%s on '%s' %s\n", job.c_str(), pages.size(),
                pages.size() == 1 ? "" : "s", p.name.c_str(), zclient::status_text(*status));
    return 0;
}

int cmd_surface(const std::string &which, print_options o)
{
    auto c = connect_ready();
    auto list = printers_of(c);
    const auto &p = find_printer(list, which);
    apply_caps(o, caps_of(p));
    zclient::surface_query q;
    q.printer_id = p.id;
    const auto &s = o.settings;
    q.fields = s.fields & ~(JS_COPIES | JS_COLLATE);
    q.paper_size = s.paper_size;
    q.paper_width = s.paper_width;
    q.paper_length = s.paper_length;
    q.x_resolution = s.x_resolution;
    q.y_resolution = s.y_resolution;
    q.orientation = s.orientation;
    q.scale = s.scale;
    int8_t status = 0;
    auto info = c.query_surface(q, status);
    if (!info)
        fail(EXIT_FAILED, "no surface reply (status " + std::to_string(status) + ")");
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

int cmd_watch()
{
    auto c = connect_ready();
    // Names by identifier, for the notices of removals.
    std::map<uint32_t, std::string> names;
    for (const auto &p : printers_of(c))
        names[p.id] = p.name;
    std::printf("watching printer notices; Ctrl-C ends\n");
    std::fflush(stdout);
    for (;;) {
        auto m = c.read(3600 * 1000);
        if (!m) {
            if (c.closed())
                fail(EXIT_FAILED, "the service closed the connection");
            continue;
        }
        if (m->header.cmd == CMD_PRINTER_PLUGGED) {
            size_t used = 0;
            if (auto p = zclient::parse_printer_info(m->payload, used)) {
                names[p->id] = p->name;
                std::printf("%s added %u '%s'%s\n", time_stamp().c_str(), p->id, p->name.c_str(),
                            p->is_default ? " (default)" : "");
            }
        } else if (m->header.cmd == CMD_PRINTER_UNPLUGGED && m->payload.size() == 4) {
            const uint32_t id = get_u32(m->payload.data());
            auto name = names.find(id);
            std::printf("%s removed %u '%s'\n", time_stamp().c_str(), id,
                        name == names.end() ? "?" : name->second.c_str());
            if (name != names.end())
                names.erase(name);
        }
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    if (cmd == "printers") {
        bool json = argc == 3 && std::strcmp(argv[2], "--json") == 0;
        if (argc > 3 || (argc == 3 && !json))
            fail(EXIT_USAGE, "printers takes only --json");
        return cmd_printers(json);
    }
    if (cmd == "watch")
        return cmd_watch();
    if ((cmd == "caps" || cmd == "print" || cmd == "surface") && argc < 3)
        fail(EXIT_USAGE, cmd + " needs a printer");
    if (cmd == "caps")
        return cmd_caps(argv[2]);
    if (cmd == "print")
        return cmd_print(argv[2], parse_options(argc, argv, 3, true));
    if (cmd == "surface")
        return cmd_surface(argv[2], parse_options(argc, argv, 3, false));
    usage(stderr);
    return EXIT_USAGE;
}
