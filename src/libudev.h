// Run-time binding of libudev and the udev monitor of a client process.
#pragma once

/// Releases the monitor and the context and unloads libudev, if loaded.
void udev_close();
