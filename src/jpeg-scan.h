// A baseline JPEG's entropy-coded data checked whole on several threads.
//
// A page that goes into its document as it came must be proven whole
// before its job is finished. Reading its Huffman codes is most of what
// that proof costs, and one scan is a single chain of codes: this check
// splits the scan into pieces, decodes each on a thread of its own from a
// guessed starting point, and then ties each piece to the true decode of
// the piece before it where the two reach the same block start at the same
// bit. Huffman codes fall into step within a few blocks, so every code is
// read once, in parallel, and read as libjpeg would.
//
// The check only ever vouches for a stream: `unsure` covers a damaged
// stream as well as one it does not handle (restart intervals, several
// scans, arithmetic coding, a piece that never falls into step), for which
// the caller decodes the page with libjpeg to learn which it is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

enum class scan_verdict { whole, unsure };

/// A check under way on its threads; `verdict` waits for them.
class scan_check {
public:
    virtual ~scan_check() = default;
    virtual scan_verdict verdict() = 0;
};

/// Starts checking the JPEG in `data` (which must outlive the check) in
/// `threads` pieces, each on a thread of its own, at most 8; 0 for as many
/// as there are helper threads to be had, a piece of at least 64 KiB each.
/// Null when the stream is not one it checks (then: unsure).
std::unique_ptr<scan_check> start_jpeg_scan_check(std::span<const uint8_t> data, unsigned threads = 0);

/// The same, waited for.
scan_verdict check_jpeg_scan(std::span<const uint8_t> data, unsigned threads = 0);
