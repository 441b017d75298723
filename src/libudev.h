// Run-time binding of libudev and the udev monitor of a client process.
#pragma once

/// Loads libudev and opens a monitor of the udev daemon's device events.
/// The monitor's descriptor, or -1 when hotplug is not available.
int udev_open();
/// Releases the monitor and the context and unloads libudev, if loaded.
void udev_close();
