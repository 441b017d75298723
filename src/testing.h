// Faults the tests force through the service's own code; nothing of the
// service calls these.
#pragma once

/// Makes the decompressor's create call pass a version the library does
/// not have, so that libjpeg raises its error while the record is created.
void ljpeg_break_create(bool on);
