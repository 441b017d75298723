// The environment a process forked from the daemon keeps.
#include "process-env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What the CUPS library and the locale read, the service's own settings,
// and HOME, USER and LOGNAME (a client process has set its user's own).
bool kept_variable(std::string_view entry)
{
    static constexpr std::string_view prefixes[] = {"CUPS_", "LC_", "ZOZERODE_"};
    static constexpr std::string_view names[] = {"IPP_PORT", "LANG", "LANGUAGE", "TZ",
                                                 "HOME",     "USER", "LOGNAME"};
    const std::string_view name = entry.substr(0, entry.find('='));
    for (auto p : prefixes)
        if (name.starts_with(p))
            return true;
    for (auto n : names)
        if (name == n)
            return true;
    return false;
}

} // namespace

void keep_service_environment()
{
    std::vector<std::string> kept;
    for (char **e = environ; e && *e; ++e)
        if (kept_variable(*e))
            kept.emplace_back(*e);
    for (char **e = environ; e && *e; ++e)
        std::memset(*e, 0, std::strlen(*e));
    clearenv();
    for (const auto &entry : kept) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}
