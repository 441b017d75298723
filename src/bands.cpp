// A page's decoded rows compressed a band at a time by a pool of worker
// threads while the next bands are decoded.
#include "bands.h"

#include "bounds.h"
#include "helpers.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

using namespace page_text;

namespace {

// The decoded rows, Flate-compressed, written as they are decoded.
page_result write_flate_page_serial(image_reader &reader, const ps_page_area &area, text_out &out)
{
    ascii85_lines a85(out);
    const size_t row_bytes = static_cast<size_t>(reader.width()) * 3;
    std::unique_ptr<flate_encoder> flate(new (std::nothrow) flate_encoder(a85, row_bytes));
    if (!flate || !flate->start())
        return page_result::no_memory;
    const std::string decoder = rows_decoder(reader.width(), true);
    page_result result = page_result::ok;
    if (!out.put(compact_page_head(reader.width(), reader.height(), 3, decoder.c_str(), area)) ||
        !for_each_band(reader, out, [&](const uint8_t *d, size_t n) { return flate->feed(d, n); }, &result))
        return result == page_result::ok ? page_result::write_failed : result;
    if (!flate->end() || !a85.end() || !out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
}

// The decoded rows, LZW-compressed, written as they are decoded.
page_result write_lzw_page_serial(image_reader &reader, const ps_page_area &area, text_out &out)
{
    ascii85_lines a85(out);
    std::unique_ptr<lzw_encoder> lzw(new (std::nothrow) lzw_encoder(a85));
    if (!lzw)
        return page_result::no_memory;
    page_result result = page_result::ok;
    if (!out.put(compact_page_head(reader.width(), reader.height(), 3, rows_decoder(reader.width(), false).c_str(), area)) ||
        !for_each_band(reader, out, [&](const uint8_t *d, size_t n) { return lzw->feed(d, n); }, &result))
        return result == page_result::ok ? page_result::write_failed : result;
    if (!lzw->end() || !a85.end() || !out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
}

// A band of decoded rows of a page, compressed and put into ASCII85 on a
// worker thread of its own, its bytes a whole number of groups of four so
// that the bands' texts follow one another as one stream's would.
struct row_band {
    std::vector<uint8_t> rows;
    bool first = false, last = false;
    std::string text;          // its ASCII85 lines (but a Flate page's last band's)
    std::vector<uint8_t> tail; // a Flate page's last band's bytes
    uLong adler = 1;           // a Flate band's filtered rows' checksum
    size_t length = 0;
    bool ok = false;
};
using band_encoder = bool (*)(row_band &band, size_t row_bytes);

// The band's bytes as ASCII85 lines, ended after whole groups or, for the
// last band, with the end mark.
bool band_text(row_band &band, const uint8_t *bytes, size_t n, bool end)
{
    string_sink lines;
    text_out text(lines, PS_CHUNK_BYTES);
    ascii85_lines a85(text);
    if (!text.start() || !a85.feed(bytes, n) || !(end ? a85.end() : a85.end_lines()) || !text.flush())
        return false;
    band.text = std::move(lines.text);
    return true;
}

// A Flate page's band: a deflate stream of its own, without a final block,
// ended by a flush to a whole byte and padded with empty stored blocks to
// whole groups of four bytes. Run-length coding (zlib's, repeats of the
// byte before only) refers to nothing before a band. The first band leads
// with the zlib header; the last one ends the stream, its bytes put into
// ASCII85 with the checksum of all the bands once they are known.
bool deflate_band(row_band &band, size_t row_bytes)
{
    const size_t rows = band.rows.size() / row_bytes;
    std::vector<uint8_t> filtered(rows * (row_bytes + 1));
    for (size_t r = 0; r < rows; ++r)
        sub_filter_row(band.rows.data() + r * row_bytes, filtered.data() + r * (row_bytes + 1), row_bytes);
    band.length = filtered.size();
    band.adler = adler32(adler32(0L, Z_NULL, 0), filtered.data(), static_cast<uInt>(filtered.size()));
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        return false;
    std::vector<uint8_t> out;
    if (band.first)
        out = {0x78, 0x01};
    out.resize(out.size() + deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    const size_t lead = band.first ? 2 : 0;
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = out.data() + lead;
    z.avail_out = static_cast<uInt>(out.size() - lead);
    const int r = deflate(&z, band.last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool whole = band.last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0 && z.avail_out != 0;
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (!whole)
        return false;
    if (band.last) {
        band.tail = std::move(out);
        return true;
    }
    while (out.size() % 4 != 0)
        out.insert(out.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    return band_text(band, out.data(), out.size(), false);
}

// An LZW page's band: codes of their own, the dictionary started afresh,
// ended by clear codes to whole groups of four bytes; the last band ends
// with the end code.
bool lzw_band(row_band &band, size_t)
{
    // The codes go into ASCII85 as they are made.
    string_sink lines;
    text_out text(lines, PS_CHUNK_BYTES);
    ascii85_lines a85(text);
    std::unique_ptr<lzw_encoder> lzw(new (std::nothrow) lzw_encoder(a85));
    if (!lzw || !text.start() || !lzw->feed(band.rows.data(), band.rows.size()) ||
        !(band.last ? lzw->end() && a85.end() : lzw->end_band() && a85.end_lines()) || !text.flush())
        return false;
    band.text = std::move(lines.text);
    return true;
}

// Worker threads taking bands in turn; bands are done in any order, and
// written in theirs.
class band_pool {
public:
    band_pool(band_encoder encode, size_t row_bytes) : encode_(encode), row_bytes_(row_bytes) {}
    ~band_pool()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : workers_)
            t.join();
    }
    // Starts up to `threads` workers; how many run.
    size_t start(size_t threads)
    {
        try {
            workers_.reserve(threads);
            for (size_t i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::exception &) {
        }
        return workers_.size();
    }
    void submit(row_band *band)
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            waiting_.push_back(band);
        }
        wake_.notify_one();
    }
    // Waits until `band` is done.
    void wait(const row_band *band)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        done_wake_.wait(hold, [&] { return done_.count(band) != 0; });
        done_.erase(band);
    }

private:
    void work()
    {
        for (;;) {
            row_band *band = nullptr;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [&] { return quit_ || !waiting_.empty(); });
                if (quit_)
                    return;
                band = waiting_.front();
                waiting_.pop_front();
            }
            bool ok = false;
            try {
                ok = encode_(*band, row_bytes_);
            } catch (const std::bad_alloc &) {
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                band->ok = ok;
                done_.insert(band);
            }
            done_wake_.notify_all();
        }
    }
    band_encoder encode_;
    size_t row_bytes_;
    std::mutex mutex_;
    std::condition_variable wake_, done_wake_;
    std::deque<row_band *> waiting_;
    std::set<const row_band *> done_;
    bool quit_ = false;
    std::vector<std::thread> workers_;
};

// Memory the bands in flight may hold, their rows and what is made of them:
// some two and a half times their rows each (a photograph's LZW text is
// twice its rows; filtered rows and their Flate bytes are freed as soon
// as the band's text is made).
constexpr size_t BANDS_IN_FLIGHT_BYTES = size_t{3} << 20;
// Pages of fewer decoded bytes are compressed on the calling thread.
constexpr size_t BANDED_PAGE_BYTES = size_t{1} << 20;

} // namespace

// The decoded rows compressed a band at a time on worker threads while the
// next bands are decoded, written in order as they are done; on one thread
// where no more are to be had. A Flate page's last band is ended here with
// the checksum of them all.
page_result write_banded_page(image_reader &reader, const ps_page_area &area, text_out &out, bool flate)
{
    auto serial = [&] {
        return flate ? write_flate_page_serial(reader, area, out) : write_lzw_page_serial(reader, area, out);
    };
    const size_t row_bytes = static_cast<size_t>(reader.width()) * 3;
    const int band_rows = std::max(1, reader.band_rows());
    const size_t band_bytes = row_bytes * static_cast<size_t>(band_rows);
    // A small page is done sooner than workers are started.
    const bool small = row_bytes * static_cast<size_t>(reader.height()) < BANDED_PAGE_BYTES;
    // A few workers keep up with the decode; each more holds memory of its
    // own. The thread that decodes is one of the page's own.
    helper_threads helpers(small || reader.height() <= band_rows ? 0 : 3);
    const size_t threads = helpers.count();
    const size_t per_band = band_bytes * 5 / 2;
    const size_t in_flight = std::min<size_t>(2 * threads, BANDS_IN_FLIGHT_BYTES / (per_band + 1));
    memory_grant grant;
    if (threads < 2 || in_flight < 2 || !grant.grow(in_flight * per_band))
        return serial();
    band_pool pool(flate ? deflate_band : lzw_band, row_bytes);
    if (pool.start(threads) < 2)
        return serial();
    const std::string decoder = rows_decoder(reader.width(), flate);
    if (!out.put(compact_page_head(reader.width(), reader.height(), 3, decoder.c_str(), area)))
        return page_result::write_failed;
    std::deque<std::unique_ptr<row_band>> bands;
    uLong adler = adler32(0L, Z_NULL, 0);
    // Writes the oldest band once it is done.
    auto write_oldest = [&]() -> page_result {
        // Waited for once: it leaves the bands in flight whatever comes of
        // writing it, so that no later wait looks for it again.
        const std::unique_ptr<row_band> done = std::move(bands.front());
        bands.pop_front();
        row_band &band = *done;
        pool.wait(&band);
        if (!band.ok)
            return page_result::no_memory;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
        if (flate && band.last) {
            const uint8_t sum[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                    static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
            ascii85_lines a85(out);
            if (!a85.feed(band.tail.data(), band.tail.size()) || !a85.feed(sum, 4) || !a85.end())
                return page_result::write_failed;
        } else if (!out.put(band.text)) {
            return page_result::write_failed;
        }
        return page_result::ok;
    };
    // Bands submitted stay the pool's until done: each leaves here waited for.
    auto finish = [&](page_result result) {
        while (!bands.empty()) {
            pool.wait(bands.front().get());
            bands.pop_front();
        }
        return result;
    };
    for (int row = 0; row < reader.height();) {
        std::unique_ptr<row_band> band(new (std::nothrow) row_band);
        if (!band)
            return finish(page_result::no_memory);
        try {
            band->rows.resize(band_bytes);
        } catch (const std::bad_alloc &) {
            return finish(page_result::no_memory);
        }
        const int rows = reader.read_rows(band->rows.data(), band_rows);
        if (rows <= 0)
            return finish(page_result::bad_image);
        band->rows.resize(row_bytes * static_cast<size_t>(rows));
        band->first = row == 0;
        row += rows;
        band->last = row >= reader.height();
        pool.submit(band.get());
        bands.push_back(std::move(band));
        if (bands.size() >= in_flight) {
            if (const page_result r = write_oldest(); r != page_result::ok)
                return finish(r);
        }
        // A decode takes a while; a cancel of its job need not wait for it.
        if (row < reader.height() && out.stop_requested())
            return finish(page_result::stopped);
    }
    if (!reader.finish())
        return finish(page_result::bad_image);
    while (!bands.empty())
        if (const page_result r = write_oldest(); r != page_result::ok)
            return finish(r);
    if (!out.put(PS_TAIL) || !out.flush())
        return page_result::write_failed;
    return page_result::ok;
}
