// Readiness notice to the service manager, through libsystemd when it is
// there.
#pragma once

/// Tells the service manager that the service is ready, when it asked to be
/// told (NOTIFY_SOCKET in the environment, which is then removed, so that
/// client processes never send notices). libsystemd is opened at run time;
/// without it, or without the variable, nothing happens. 0 when the notice
/// went out or none was asked for, -1 when it could not be sent.
int notify_ready();
