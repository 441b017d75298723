// Readiness notice to the service manager.
#include "notify.h"

#include "binding.h"
#include "log.h"

#include <cstdlib>

namespace {

// Looks up sd_notify at run time, only once NOTIFY_SOCKET is known to be set, and sends a single
// readiness message.
constexpr const char *systemd_libs[] = {"libsystemd.so.0"};

} // namespace

int notify_ready()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return 0;
    runtime_library lib;
    int (*notify)(int unset_environment, const char *state) = nullptr;
    const binding functions[] = {bind_to(notify, "sd_notify")};
    if (!lib.load(plgr, {__func__, "libsystemd", systemd_libs, LEVEL_DEBUG, LEVEL_NONE}) || !lib.bind(functions)) {
        // No sd_notify call will clear the variable on this path.
        unsetenv("NOTIFY_SOCKET");
        LOGW("unable to tell the service manager: libsystemd is not found");
        return -1;
    }
    const int r = notify(1, "READY=1");
    // Zero would mean NOTIFY_SOCKET was unset, already ruled out above, so only a positive result
    // counts as sent.
    if (r <= 0) {
        unsetenv("NOTIFY_SOCKET");
        LOGW("unable to tell the service manager: %i", r);
        return -1;
    }
    LOGD("ready notice sent");
    return 0;
}
