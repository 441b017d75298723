// A baseline JPEG's entropy-coded data checked whole on several threads.
#include "jpeg-scan.h"

#include "helpers.h"
#include "jpeg-markers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr unsigned MAX_THREADS = 8;
// A piece is worth a thread from this size on.
constexpr size_t MIN_PIECE_BYTES = 64 * 1024;
// Pieces asked for by number are at least this large.
constexpr size_t MIN_ASKED_PIECE_BYTES = 256;
// Block starts a piece keeps for the decode before it to meet: every one of
// the first few thousand, where codes fall into step, then one in 64, for
// a piece whose guess runs out of step for long (page-wide runs of blank
// blocks can keep a wrong reading of themselves going).
constexpr uint64_t EVERY_MARK = 4096, MARK_STRIDE = 64;
// libjpeg's largest width or height.
constexpr uint32_t MAX_DIMENSION = 65500;
// libjpeg's bound on the blocks of one MCU.
constexpr unsigned MAX_BLOCKS_IN_MCU = 10;

// A Huffman table as libjpeg builds it from a DHT segment.
struct huff_table {
    bool defined = false;
    uint16_t look[512] = {}; // (length << 8) | symbol for codes of up to 9 bits; 0 for longer
    int32_t maxcode[17] = {}; // by length, -1 where there are none
    int32_t valoffset[17] = {};
    uint8_t vals[256] = {};
};

// False for a table libjpeg refuses: more than 256 codes, an all-ones
// code, or a DC category over 15.
bool build_table(huff_table &t, const uint8_t *counts, const uint8_t *symbols, bool dc)
{
    t = {};
    int p = 0;
    uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = counts[l - 1];
        t.valoffset[l] = p - static_cast<int32_t>(code);
        t.maxcode[l] = n ? static_cast<int32_t>(code) + n - 1 : -1;
        for (int i = 0; i < n; ++i, ++p, ++code) {
            if (p >= 256 || (dc && symbols[p] > 15))
                return false;
            t.vals[p] = symbols[p];
            if (l <= 9) {
                const uint32_t first = code << (9 - l), last = first + (1u << (9 - l));
                for (uint32_t e = first; e < last && e < 512; ++e)
                    t.look[e] = static_cast<uint16_t>(l << 8 | symbols[p]);
            }
        }
        if (code >= (1u << l))
            return false;
        code <<= 1;
    }
    t.defined = true;
    return true;
}

// The bits of the entropy-coded data, bytes stuffed after 0xFF taken out
// as libjpeg takes them out (0xFF, any more 0xFF, then 0x00). Positions
// are bit offsets counted in the data as stored, so that two readers that
// started at different bytes agree on them.
struct bit_reader {
    const uint8_t *data = nullptr;
    size_t end = 0;
    size_t raw = 0; // the next byte to take in
    uint64_t acc = 0;
    int bits = 0; // unread bits, the low ones of acc
    uint64_t loaded = 0;
    size_t where[16] = {}; // where the bytes taken in last were stored
    bool exhausted = false;

    void fill()
    {
        while (bits <= 56) {
            if (raw >= end) {
                exhausted = true;
                return;
            }
            const size_t at = raw;
            const uint8_t b = data[raw];
            if (b == 0xFF) {
                size_t j = raw + 1;
                while (j < end && data[j] == 0xFF)
                    ++j;
                if (j >= end || data[j] != 0x00) {
                    raw = end;
                    exhausted = true;
                    return;
                }
                raw = j + 1;
            } else {
                ++raw;
            }
            where[loaded & 15] = at;
            ++loaded;
            acc = acc << 8 | b;
            bits += 8;
        }
    }
    uint32_t peek(int n) const { return static_cast<uint32_t>(acc >> (bits - n)) & ((1u << n) - 1); }
    uint64_t position() const
    {
        if (bits == 0)
            return uint64_t{raw} * 8;
        const uint64_t next = loaded * 8 - static_cast<uint64_t>(bits);
        return uint64_t{where[(next >> 3) & 15]} * 8 + (next & 7);
    }
    // Nothing left but the padding of the last byte.
    bool at_padding() const { return raw >= end && bits < 8; }
    bool skip(int n)
    {
        if (bits < n)
            fill();
        if (bits < n)
            return false;
        bits -= n;
        return true;
    }
};

constexpr int BAD_CODE = -1, RUN_OUT = -2;

int decode(bit_reader &r, const huff_table &t)
{
    if (r.bits < 16)
        r.fill();
    int l = 1;
    if (r.bits >= 9) {
        if (const uint16_t e = t.look[r.peek(9)]) {
            r.bits -= e >> 8;
            return e & 0xFF;
        }
        l = 10;
    }
    for (; l <= 16; ++l) {
        if (l > r.bits)
            return RUN_OUT;
        const auto code = static_cast<int32_t>(r.peek(l));
        if (code <= t.maxcode[l]) {
            r.bits -= l;
            return t.vals[t.valoffset[l] + code];
        }
    }
    return BAD_CODE;
}

// One block's codes, read as libjpeg reads them: a DC category and its
// bits, then run/size codes up to an end of block or the 63rd coefficient.
int decode_block(bit_reader &r, const huff_table &dc, const huff_table &ac)
{
    int s = decode(r, dc);
    if (s < 0)
        return s;
    if (s && !r.skip(s))
        return RUN_OUT;
    for (int k = 1; k < 64; ++k) {
        const int rs = decode(r, ac);
        if (rs < 0)
            return rs;
        const int run = rs >> 4;
        s = rs & 15;
        if (s) {
            k += run;
            if (!r.skip(s))
                return RUN_OUT;
        } else {
            if (run != 15)
                break;
            k += 15;
        }
    }
    return 0;
}

// What the header says of the one scan.
struct scan_plan {
    std::array<huff_table, 4> dc, ac;
    std::array<uint8_t, MAX_BLOCKS_IN_MCU> dc_of{}, ac_of{}; // tables of each block of an MCU
    // The first block of the MCU from which the blocks take the same
    // tables as from this one: where the components share their tables (RGB,
    // CMYK), a decode cannot tell them apart, nor need it.
    std::array<uint8_t, MAX_BLOCKS_IN_MCU> phase{};
    uint32_t blocks_in_mcu = 0;
    uint64_t total_blocks = 0;
    size_t start = 0, end = 0; // the entropy-coded data
};

// Null for anything but one sequential Huffman scan of every component
// without restart intervals, followed by the end of the image.
std::optional<scan_plan> plan_scan(std::span<const uint8_t> data)
{
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return std::nullopt;
    auto plan = std::make_optional<scan_plan>();
    struct component {
        uint8_t id, h, v, quant;
    };
    std::vector<component> comps;
    uint32_t width = 0, height = 0;
    bool quant_defined[4] = {};
    bool ok = false;
    // What libjpeg refuses in a header is never vouched for: a second SOI,
    // a marker it does not know, a quantization table out of its four or
    // not defined by the scan, an image past its largest dimension.
    const auto second_soi = [](uint8_t marker) { return marker == 0xD8; };
    const bool reached = walk_jpeg_markers(data, [&](uint8_t marker, const uint8_t *seg, size_t length) {
        const size_t n = length - 2;
        if (is_frame_marker(marker)) {
            if ((marker != 0xC0 && marker != 0xC1) || !comps.empty() || n < 6 || seg[0] != 8)
                return true;
            height = uint32_t{seg[1]} << 8 | seg[2];
            width = uint32_t{seg[3]} << 8 | seg[4];
            const unsigned nf = seg[5];
            if (!height || !width || height > MAX_DIMENSION || width > MAX_DIMENSION || nf < 1 || nf > 4 ||
                n != 6 + 3 * size_t{nf})
                return true;
            for (unsigned i = 0; i < nf; ++i) {
                const uint8_t hv = seg[6 + 3 * i + 1];
                const component c{seg[6 + 3 * i], static_cast<uint8_t>(hv >> 4), static_cast<uint8_t>(hv & 15),
                                  seg[6 + 3 * i + 2]};
                if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3 ||
                    std::any_of(comps.begin(), comps.end(), [&](const component &o) { return o.id == c.id; }))
                    return true;
                comps.push_back(c);
            }
            return false;
        }
        switch (marker) {
        case 0xDB: // DQT: one or more tables of 64 entries, of 8 or 16 bits
            for (size_t off = 0; off < n;) {
                const unsigned pq = seg[off] >> 4, tq = seg[off] & 15;
                const size_t size = 1 + 64 * (pq + 1);
                if (pq > 1 || tq > 3 || n - off < size)
                    return true;
                quant_defined[tq] = true;
                off += size;
            }
            return false;
        case 0xC4: // DHT: one or more tables
            for (size_t off = 0; off < n;) {
                if (n - off < 17)
                    return true;
                const unsigned tc = seg[off] >> 4, th = seg[off] & 15;
                size_t count = 0;
                for (int i = 1; i <= 16; ++i)
                    count += seg[off + i];
                if (tc > 1 || th > 3 || count > 256 || n - off - 17 < count)
                    return true;
                huff_table &t = tc == 0 ? plan->dc[th] : plan->ac[th];
                if (!build_table(t, seg + off + 1, seg + off + 17, tc == 0))
                    return true;
                off += 17 + count;
            }
            return false;
        case 0xDD: // DRI
            return n < 2 || (seg[0] | seg[1]) != 0;
        case 0xCC: // DAC
        case 0xD9: // EOI
            return true;
        case 0xDA: { // SOS
            if (comps.empty() || n < 1 ||
                std::any_of(comps.begin(), comps.end(), [&](const component &c) { return !quant_defined[c.quant]; }))
                return true;
            const unsigned ns = seg[0];
            if (ns != comps.size() || n != 4 + 2 * size_t{ns} || seg[1 + 2 * ns] != 0 ||
                seg[2 + 2 * ns] != 63 || seg[3 + 2 * ns] != 0)
                return true;
            unsigned max_h = 1, max_v = 1;
            for (const component &c : comps) {
                max_h = std::max<unsigned>(max_h, c.h);
                max_v = std::max<unsigned>(max_v, c.v);
            }
            std::vector<bool> used(comps.size());
            uint32_t b = 0;
            for (unsigned i = 0; i < ns; ++i) {
                const uint8_t id = seg[1 + 2 * i], td = seg[2 + 2 * i] >> 4, ta = seg[2 + 2 * i] & 15;
                size_t c = 0;
                while (c < comps.size() && (comps[c].id != id || used[c]))
                    ++c;
                if (c == comps.size() || td > 3 || ta > 3 || !plan->dc[td].defined || !plan->ac[ta].defined)
                    return true;
                used[c] = true;
                // One component: one block per MCU, whatever its sampling.
                const unsigned blocks = ns == 1 ? 1 : unsigned{comps[c].h} * comps[c].v;
                for (unsigned k = 0; k < blocks; ++k, ++b) {
                    if (b >= MAX_BLOCKS_IN_MCU)
                        return true;
                    plan->dc_of[b] = td;
                    plan->ac_of[b] = ta;
                }
            }
            plan->blocks_in_mcu = b;
            for (uint32_t x = 0; x < b; ++x)
                for (uint32_t y = 0; y <= x; ++y) {
                    uint32_t t = 0;
                    while (t < b && plan->dc_of[(x + t) % b] == plan->dc_of[(y + t) % b] &&
                           plan->ac_of[(x + t) % b] == plan->ac_of[(y + t) % b])
                        ++t;
                    if (t == b) {
                        plan->phase[x] = static_cast<uint8_t>(y);
                        break;
                    }
                }
            const uint64_t across = ns == 1 ? (width + 7) / 8 : (width + 8 * max_h - 1) / (8 * max_h);
            const uint64_t down = ns == 1 ? (height + 7) / 8 : (height + 8 * max_v - 1) / (8 * max_v);
            plan->total_blocks = across * down * b;
            plan->start = static_cast<size_t>(seg - data.data()) + n;
            ok = true;
            return true;
        }
        case 0xDC: // DNL
        case 0xFE: // COM
            return false;
        default: // APPn; any other is refused
            return marker < 0xE0 || marker > 0xEF;
        }
    }, second_soi);
    if (!reached || !ok)
        return std::nullopt;
    // The data runs to the first marker; that must be the end of the image.
    size_t p = plan->start;
    for (;;) {
        const void *ff = std::memchr(data.data() + p, 0xFF, data.size() - p);
        if (!ff)
            return std::nullopt;
        p = static_cast<size_t>(static_cast<const uint8_t *>(ff) - data.data());
        size_t j = p + 1;
        while (j < data.size() && data[j] == 0xFF)
            ++j;
        if (j >= data.size())
            return std::nullopt;
        if (data[j] != 0x00) {
            if (data[j] != 0xD9)
                return std::nullopt;
            plan->end = p;
            return plan;
        }
        p = j + 1;
    }
}

// Reads the next block, the `b`th of its MCU, and counts it: false when
// its codes are damaged or run out.
bool next_block(const scan_plan &plan, bit_reader &r, uint32_t &b, uint64_t &count)
{
    if (decode_block(r, plan.dc[plan.dc_of[b]], plan.ac[plan.ac_of[b]]) != 0)
        return false;
    ++count;
    if (++b == plan.blocks_in_mcu)
        b = 0;
    return true;
}

struct mark {
    uint64_t pos;
    uint64_t count;
    uint32_t phase;
};

// One piece of the data, decoded from its first byte as if a block began
// there; the first piece's guess is the truth.
struct piece {
    size_t from = 0, to = 0;
    bool last = false;
    bit_reader r;
    uint32_t b = 0;
    uint64_t count = 0; // blocks since the guess it stands on
    std::vector<mark> marks;
    // The last piece: the counts at block starts with nothing but the last
    // byte's padding left, one of which is where the image's last block
    // ended.
    std::vector<uint64_t> ends;
    bool stopped = false; // reached the next piece at a block start, or (the last) the end of the data
};

void run_piece(const scan_plan &plan, std::span<const uint8_t> data, piece &p, bool truth)
{
    auto begin_at = [&](size_t at) {
        p.r = {};
        p.r.data = data.data();
        p.r.end = plan.end;
        p.r.raw = at;
        p.b = 0;
        p.count = 0;
        p.marks.clear();
        p.ends.clear();
    };
    begin_at(p.from);
    for (;;) {
        if (p.r.bits < 8)
            p.r.fill();
        if (p.last && p.r.at_padding()) {
            try {
                p.ends.push_back(p.count);
            } catch (const std::bad_alloc &) {
                return;
            }
        }
        const uint64_t pos = p.r.position();
        if (!p.last && pos >= uint64_t{p.to} * 8) {
            p.stopped = true;
            return;
        }
        if (!truth && (p.count < EVERY_MARK || p.count % MARK_STRIDE == 0)) {
            try {
                p.marks.push_back({pos, p.count, plan.phase[p.b]});
            } catch (const std::bad_alloc &) {
                return;
            }
        }
        if (!next_block(plan, p.r, p.b, p.count)) {
            // The last piece reads on into the padding, which no code need fit.
            if (p.last && p.r.raw >= plan.end) {
                p.stopped = true;
                return;
            }
            if (truth)
                return;
            // A wrong guess, or a fault, which the decode that reaches this
            // piece then meets itself: guess again after it.
            size_t at = static_cast<size_t>(p.r.position() / 8) + 1;
            while (at < plan.end && data[at - 1] == 0xFF)
                ++at;
            if (at >= (p.last ? plan.end : p.to))
                return;
            begin_at(at);
        }
    }
}

// The true decode, block by block, with the count of blocks before it.
struct cursor {
    bit_reader r;
    uint32_t b = 0;
    uint64_t count = 0;
};

enum class meeting { met, passed, failed };

// Decodes on until the cursor reaches a block start that `next` noted
// (`mark` is then its index), or is past all of them, or meets a fault.
meeting meet(const scan_plan &plan, cursor &c, const piece &next, size_t &mark)
{
    size_t j = 0;
    for (;;) {
        const uint64_t pos = c.r.position();
        while (j < next.marks.size() && next.marks[j].pos < pos)
            ++j;
        if (j == next.marks.size())
            return meeting::passed;
        if (next.marks[j].pos == pos && next.marks[j].phase == plan.phase[c.b]) {
            mark = j;
            return meeting::met;
        }
        if (!next_block(plan, c.r, c.b, c.count))
            return meeting::failed;
    }
}

// Decodes on to the end of the data: true when the image's last block ends
// with only the last byte's padding after it.
bool read_to_end(const scan_plan &plan, cursor &c)
{
    for (;;) {
        if (c.r.bits < 8)
            c.r.fill();
        if (c.count == plan.total_blocks)
            return c.r.at_padding();
        if (!next_block(plan, c.r, c.b, c.count))
            return false;
    }
}

class piece_check final : public scan_check {
public:
    piece_check(std::span<const uint8_t> data, scan_plan plan, unsigned threads,
                std::unique_ptr<helper_threads> helpers)
        : data_(data), plan_(std::move(plan)), pieces_(threads), helpers_(std::move(helpers))
    {
        workers_.reserve(threads);
        const size_t length = plan_.end - plan_.start;
        for (unsigned i = 0; i < threads; ++i) {
            size_t from = plan_.start + length / threads * i;
            while (i > 0 && from < plan_.end && data_[from - 1] == 0xFF)
                ++from;
            pieces_[i].from = from;
        }
        for (unsigned i = 0; i < threads; ++i) {
            pieces_[i].to = i + 1 < threads ? pieces_[i + 1].from : plan_.end;
            pieces_[i].last = i + 1 == threads;
        }
        // One piece is read when the verdict is asked for: no thread for it.
        for (unsigned i = 0; threads > 1 && i < threads; ++i) {
            try {
                workers_.emplace_back([this, i] { run_piece(plan_, data_, pieces_[i], i == 0); });
            } catch (const std::system_error &) {
                run_piece(plan_, data_, pieces_[i], i == 0);
            }
        }
    }
    ~piece_check() override { join(); }

    scan_verdict verdict() override
    {
        if (pieces_.size() == 1 && workers_.empty() && !ran_alone_) {
            ran_alone_ = true;
            run_piece(plan_, data_, pieces_.front(), true);
        }
        join();
        // The first piece is the truth; each later one stands on it from
        // where the true decode meets one of its marks, its blocks counted
        // on from there. A piece that is never met the true decode reads
        // itself.
        const piece &first = pieces_.front();
        if (pieces_.size() == 1)
            return ends_whole(first, 0, 0);
        if (!first.stopped)
            return scan_verdict::unsure;
        cursor c{first.r, first.b, first.count};
        for (size_t k = 1; k < pieces_.size(); ++k) {
            const piece &p = pieces_[k];
            size_t j = 0;
            switch (meet(plan_, c, p, j)) {
            case meeting::failed:
                return scan_verdict::unsure;
            case meeting::passed:
                continue;
            case meeting::met:
                break;
            }
            const uint64_t offset = c.count - p.marks[j].count;
            if (p.last)
                return ends_whole(p, p.marks[j].count, offset);
            if (!p.stopped)
                return scan_verdict::unsure;
            c = {p.r, p.b, p.count + offset};
        }
        return read_to_end(plan_, c) ? scan_verdict::whole : scan_verdict::unsure;
    }

private:
    // The last piece, true from its count `since` on, `offset` blocks
    // behind the image's count: whether the image's last block ends with
    // only padding after it.
    scan_verdict ends_whole(const piece &last, uint64_t since, uint64_t offset) const
    {
        const bool whole = last.stopped && std::any_of(last.ends.begin(), last.ends.end(), [&](uint64_t n) {
            return n >= since && n + offset == plan_.total_blocks;
        });
        return whole ? scan_verdict::whole : scan_verdict::unsure;
    }

    void join()
    {
        for (std::thread &t : workers_)
            if (t.joinable())
                t.join();
    }
    std::span<const uint8_t> data_;
    scan_plan plan_;
    std::vector<piece> pieces_;
    std::vector<std::thread> workers_;
    std::unique_ptr<helper_threads> helpers_; // held while the pieces are read
    bool ran_alone_ = false;
};

} // namespace

std::unique_ptr<scan_check> start_jpeg_scan_check(std::span<const uint8_t> data, unsigned threads)
{
    std::optional<scan_plan> plan = plan_scan(data);
    if (!plan)
        return nullptr;
    const size_t length = plan->end - plan->start;
    try {
        // Unless asked for a number, a piece for each helper thread to be had.
        std::unique_ptr<helper_threads> helpers;
        if (threads == 0) {
            helpers = std::make_unique<helper_threads>(
                static_cast<unsigned>(std::min<size_t>(MAX_THREADS, length / MIN_PIECE_BYTES)));
            threads = helpers->count();
        }
        threads = static_cast<unsigned>(
            std::clamp<size_t>(std::min<size_t>(threads, length / MIN_ASKED_PIECE_BYTES), 1, MAX_THREADS));
        return std::make_unique<piece_check>(data, std::move(*plan), threads, std::move(helpers));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

scan_verdict check_jpeg_scan(std::span<const uint8_t> data, unsigned threads)
{
    std::unique_ptr<scan_check> check = start_jpeg_scan_check(data, threads);
    return check ? check->verdict() : scan_verdict::unsure;
}
