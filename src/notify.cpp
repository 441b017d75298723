// Readiness notice to the service manager.
#include "notify.h"

#include "log.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace {

// As libsystemd's interface declares it.
using sd_notify_fn = int (*)(int unset_environment, const char *state);

constexpr const char *systemd_libs[] = {"libsystemd.so.0"};

struct dl_closer {
    void operator()(void *handle) const { dlclose(handle); }
};

} // namespace

int notify_ready()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return 0;
    std::unique_ptr<void, dl_closer> lib;
    for (const char *name : systemd_libs) {
        lib.reset(dlopen(name, RTLD_LAZY | RTLD_LOCAL));
        if (lib)
            break;
    }
    auto notify = lib ? reinterpret_cast<sd_notify_fn>(dlsym(lib.get(), "sd_notify")) : nullptr;
    if (!notify) {
        unsetenv("NOTIFY_SOCKET");
        LOGW("unable to tell the service manager: libsystemd is not found");
        return -1;
    }
    const int r = notify(1, "READY=1");
    if (r <= 0) {
        unsetenv("NOTIFY_SOCKET");
        LOGW("unable to tell the service manager: %i", r);
        return -1;
    }
    LOGD("ready notice sent");
    return 0;
}
