// The environment of the processes the daemon forks.
#pragma once

/// Keeps of the environment only what the CUPS library and the locale
/// read, the service's own settings, and HOME, USER and LOGNAME; the texts
/// of the rest are wiped, also where the process's original environment
/// lies, which /proc shows.
void keep_service_environment();
