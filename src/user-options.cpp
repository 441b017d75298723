// A user's own printer options laid over destinations read without them.
#include "user-options.h"

#include "handles.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

bool apply_user_options(int &num_dests, cups_dest_t **dests)
{
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        return true;
    const std::string path = std::string(home) + "/.cups/lpoptions";
    cups_file_ptr fp(cupsFileOpen(path.c_str(), "r"));
    if (!fp)
        return true;
    // The default the file names, if any: its last "Default" line.
    std::string default_name, default_instance;
    bool names_default = false;
    char line[8192];
    char *value = nullptr;
    int linenum = 0;
    while (cupsFileGetConf(fp.get(), line, sizeof line, &value, &linenum)) {
        const bool is_default_line = strcasecmp(line, "default") == 0;
        if ((!is_default_line && strcasecmp(line, "dest") != 0) || !value)
            continue;
        // "NAME[/INSTANCE] OPTIONS..."
        char *name = value;
        char *p = name;
        while (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != '/')
            ++p;
        const char *instance = nullptr;
        if (*p == '/') {
            *p++ = '\0';
            instance = p;
            while (*p && !std::isspace(static_cast<unsigned char>(*p)))
                ++p;
        }
        if (*p)
            *p++ = '\0';
        // What the library does with an empty instance, or with a queue
        // spelled otherwise than the scheduler spells it, is not mirrored
        // here: the caller reads the destinations itself.
        if (instance && !*instance)
            return false;
        if (is_default_line) {
            names_default = true;
            default_name = name;
            default_instance = instance ? instance : "";
        }
        // Only queues the scheduler has get options or instances.
        const cups_dest_t *queue = cupsGetDest(name, nullptr, num_dests, *dests);
        if (!queue)
            continue;
        if (std::strcmp(queue->name, name) != 0)
            return false;
        num_dests = cupsAddDest(name, instance, num_dests, dests);
        cups_dest_t *dest = cupsGetDest(name, instance, num_dests, *dests);
        if (!dest)
            continue;
        dest->num_options = cupsParseOptions(p, dest->num_options, &dest->options);
    }
    fp.reset();
    if (names_default) {
        if (const cups_dest_t *queue = cupsGetDest(default_name.c_str(), nullptr, num_dests, *dests);
            queue && std::strcmp(queue->name, default_name.c_str()) != 0)
            return false;
        for (int i = 0; i < num_dests; ++i)
            (*dests)[i].is_default = 0;
        if (cups_dest_t *dest = cupsGetDest(default_name.c_str(),
                                            default_instance.empty() ? nullptr : default_instance.c_str(),
                                            num_dests, *dests))
            dest->is_default = 1;
    }
    return true;
}
