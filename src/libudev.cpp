// Run-time binding of libudev and the udev monitor of a client process.
#include "libudev.h"

#include "log.h"

#include <dlfcn.h>

#include <memory>

namespace {

// libudev's opaque records and the six functions used, as its interface
// declares them.
struct udev;
struct udev_monitor;
using udev_new_fn = udev *(*)();
using monitor_new_fn = udev_monitor *(*)(udev *, const char *);
using monitor_get_fd_fn = int (*)(udev_monitor *);
using monitor_enable_fn = int (*)(udev_monitor *);
using monitor_unref_fn = udev_monitor *(*)(udev_monitor *);
using udev_unref_fn = udev *(*)(udev *);

constexpr const char *udev_libs[] = {"libudev.so.1", "libudev.so.0"};

struct dl_closer {
    void operator()(void *handle) const { dlclose(handle); }
};

std::unique_ptr<void, dl_closer> udev_lib;
udev *udev_ctx = nullptr;
udev_monitor *udev_mon = nullptr;

template <typename Fn>
Fn lookup(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(udev_lib.get(), name));
}

} // namespace

int udev_open()
{
    for (const char *name : udev_libs) {
        udev_lib.reset(dlopen(name, RTLD_LAZY));
        if (udev_lib) {
            LOGD("%s is found", name);
            break;
        }
    }
    if (!udev_lib) {
        LOGD("libudev is not found");
        return -1;
    }
    auto new_ctx = lookup<udev_new_fn>("udev_new");
    auto new_monitor = lookup<monitor_new_fn>("udev_monitor_new_from_netlink");
    auto get_fd = lookup<monitor_get_fd_fn>("udev_monitor_get_fd");
    auto enable = lookup<monitor_enable_fn>("udev_monitor_enable_receiving");
    auto monitor_unref = lookup<monitor_unref_fn>("udev_monitor_unref");
    auto ctx_unref = lookup<udev_unref_fn>("udev_unref");
    if (!new_ctx || !new_monitor || !get_fd || !enable || !monitor_unref || !ctx_unref) {
        LOGE("libudev functions are not found");
        udev_lib.reset();
        return -1;
    }
    udev_ctx = new_ctx();
    if (!udev_ctx)
        return -1;
    // Releases what was made and unloads the library.
    auto give_up = [&] {
        monitor_unref(udev_mon);
        ctx_unref(udev_ctx);
        udev_mon = nullptr;
        udev_ctx = nullptr;
        udev_lib.reset();
        return -1;
    };
    udev_mon = new_monitor(udev_ctx, "udev");
    if (!udev_mon) {
        LOGE("udev_monitor_new_from_netlink() failed");
        return give_up();
    }
    int fd = get_fd(udev_mon);
    if (fd < 0) {
        LOGE("udev_monitor_get_fd() failed");
        return give_up();
    }
    if (enable(udev_mon) < 0) {
        LOGE("udev_monitor_enable_receiving() failed");
        return give_up();
    }
    return fd;
}

void udev_close()
{
    if (!udev_lib)
        return;
    if (auto monitor_unref = lookup<monitor_unref_fn>("udev_monitor_unref"))
        monitor_unref(udev_mon);
    if (auto ctx_unref = lookup<udev_unref_fn>("udev_unref"))
        ctx_unref(udev_ctx);
    udev_mon = nullptr;
    udev_ctx = nullptr;
    udev_lib.reset();
}
