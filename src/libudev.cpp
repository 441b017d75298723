// Run-time binding of libudev and the udev monitor of a client process.
#include "libudev.h"

// Nothing is loaded until hotplug watching is in place.
void udev_close()
{
}
