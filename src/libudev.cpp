// Run-time binding of libudev and the udev monitor of a client process.
#include "libudev.h"

#include "binding.h"
#include "log.h"

namespace {

// libudev's opaque records and the six functions used, as its interface
// declares them.
struct udev;
struct udev_monitor;
struct udev_slots {
    udev *(*ctx_new)() = nullptr;
    udev_monitor *(*monitor_new)(udev *, const char *) = nullptr;
    int (*monitor_get_fd)(udev_monitor *) = nullptr;
    int (*monitor_enable)(udev_monitor *) = nullptr;
    udev_monitor *(*monitor_unref)(udev_monitor *) = nullptr;
    udev *(*ctx_unref)(udev *) = nullptr;
} slots;

constexpr const char *udev_libs[] = {"libudev.so.1", "libudev.so.0"};

runtime_library udev_lib;
udev *udev_ctx = nullptr;
udev_monitor *udev_mon = nullptr;

} // namespace

// Each step needs the one before it: library, functions, context, monitor, descriptor, and only
// then is receiving enabled. Once the context exists, a failure goes through udev_close(), which
// releases whatever was made so far.
int udev_open()
{
    if (!udev_lib.load(plgr, {__func__, "libudev", udev_libs, LEVEL_DEBUG, LEVEL_DEBUG}))
        return -1;
    constexpr const char *missing = "libudev functions are not found";
    const binding functions[] = {
        bind_to(slots.ctx_new, "udev_new", missing),
        bind_to(slots.monitor_new, "udev_monitor_new_from_netlink", missing),
        bind_to(slots.monitor_get_fd, "udev_monitor_get_fd", missing),
        bind_to(slots.monitor_enable, "udev_monitor_enable_receiving", missing),
        bind_to(slots.monitor_unref, "udev_monitor_unref", missing),
        bind_to(slots.ctx_unref, "udev_unref", missing),
    };
    if (!udev_lib.bind(functions))
        return -1;
    udev_ctx = slots.ctx_new();
    if (!udev_ctx)
        return -1;
    // The name "udev" selects events that the daemon has finished processing, as opposed to the
    // raw "kernel" events.
    udev_mon = slots.monitor_new(udev_ctx, "udev");
    if (!udev_mon) {
        LOGE("udev_monitor_new_from_netlink() failed");
        udev_close();
        return -1;
    }
    int fd = slots.monitor_get_fd(udev_mon);
    if (fd < 0) {
        LOGE("udev_monitor_get_fd() failed");
        udev_close();
        return -1;
    }
    if (slots.monitor_enable(udev_mon) < 0) {
        LOGE("udev_monitor_enable_receiving() failed");
        udev_close();
        return -1;
    }
    // The descriptor belongs to the monitor and ends with it in udev_close(), so the caller may
    // poll it but must not close it.
    return fd;
}

void udev_close()
{
    // The slots point into the library, so none of them may be called unless it is loaded.
    if (!udev_lib.loaded())
        return;
    // The monitor goes before its context and the library last, since both unref functions live in
    // it. The null checks let this serve an udev_open() that stopped halfway.
    if (udev_mon)
        slots.monitor_unref(udev_mon);
    if (udev_ctx)
        slots.ctx_unref(udev_ctx);
    udev_mon = nullptr;
    udev_ctx = nullptr;
    udev_lib.close();
}
