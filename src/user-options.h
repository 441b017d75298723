// A user's own printer options (their lpoptions file) laid over
// destinations that were read without them.
#pragma once

#include <cups/cups.h>

/// Lays the options file in the calling process's home ("$HOME/.cups/
/// lpoptions") over `dests`, as the CUPS library does when it enumerates
/// destinations for that user: instances it names are added (with the
/// options of their queue), the options it sets replace those of the
/// destination, and its last "Default" line names the default destination
/// (no destination is the default when that one does not exist). Lines
/// for queues that are not in `dests` are ignored; `dests` stays sorted by
/// name and instance and `num_dests` counts it. False for a file whose
/// effect this does not mirror exactly (an empty instance, a queue spelled
/// with other letter case than the scheduler spells it): the destinations
/// are then to be read with the file, from the scheduler.
bool apply_user_options(int &num_dests, cups_dest_t **dests);
