// A stand-in for libudev, for tests only (never installed): where no udev
// daemon runs, its monitor is a datagram socket bound at
// $ZOZERODE_UDEV_STANDIN_DIR/monitor-PID.sock, and every datagram a test
// sends there is one device event. Built without udev_monitor_unref when
// STANDIN_PARTIAL is defined, to stand for a library that lacks a function.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct udev {
    int refs;
};
struct udev_monitor {
    int fd;
    char path[108];
};

extern "C" {

udev *udev_new()
{
    static udev ctx{1};
    return &ctx;
}

udev *udev_unref(udev *)
{
    return nullptr;
}

udev_monitor *udev_monitor_new_from_netlink(udev *, const char *name)
{
    if (!name || std::strcmp(name, "udev") != 0)
        return nullptr;
    static udev_monitor mon;
    const char *dir = std::getenv("ZOZERODE_UDEV_STANDIN_DIR");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/monitor-%d.sock", dir ? dir : "/tmp",
                  static_cast<int>(getpid()));
    mon.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mon.fd < 0)
        return nullptr;
    unlink(addr.sun_path);
    if (bind(mon.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(mon.fd);
        return nullptr;
    }
    std::memcpy(mon.path, addr.sun_path, sizeof mon.path);
    return &mon;
}

int udev_monitor_get_fd(udev_monitor *mon)
{
    return mon ? mon->fd : -1;
}

int udev_monitor_enable_receiving(udev_monitor *mon)
{
    return mon ? 0 : -1;
}

#ifndef STANDIN_PARTIAL
udev_monitor *udev_monitor_unref(udev_monitor *mon)
{
    if (mon) {
        close(mon->fd);
        unlink(mon->path);
    }
    return nullptr;
}
#endif
}
