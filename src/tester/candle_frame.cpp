#include "tester/candle_frame.h"

#include <cassert>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quintavo::tester {
namespace {

// Rows handled by one work item of the filter.
constexpr std::size_t kFilterBlock = std::size_t{1} << 16;

// Lists from this size on have their pages touched in parallel first.
constexpr std::size_t kPrefaultBytes = std::size_t{1} << 24;
constexpr std::size_t kPageBytes = 4096;

bool in_range(std::int64_t t, std::int64_t start, std::int64_t end) { return t >= start && t <= end; }

}  // namespace

void FrameColumns::resize(std::size_t rows) {
    timestamp.resize(rows);
    for (auto* column : {&open, &high, &low, &close, &volume}) column->resize(rows);
}

CandleFrame::CandleFrame(FrameColumns columns) {
    [[maybe_unused]] const std::size_t n = columns.timestamp.size();
    assert(columns.open.size() == n && columns.high.size() == n && columns.low.size() == n &&
           columns.close.size() == n && columns.volume.size() == n);
    data_ = std::make_shared<const FrameColumns>(std::move(columns));
}

CandleFrame CandleFrame::from_candles(const std::vector<Candle>& candles) {
    FrameColumns c;
    c.resize(candles.size());
    for (std::size_t i = 0; i < candles.size(); ++i) {
        const Candle& k = candles[i];
        c.timestamp[i] = k.timestamp;
        c.open[i] = k.open;
        c.high[i] = k.high;
        c.low[i] = k.low;
        c.close[i] = k.close;
        c.volume[i] = k.volume;
    }
    return CandleFrame(std::move(c));
}

std::span<const std::int64_t> CandleFrame::timestamp() const {
    return data_ ? std::span<const std::int64_t>(data_->timestamp) : std::span<const std::int64_t>();
}
std::span<const double> CandleFrame::open() const { return data_ ? std::span<const double>(data_->open) : std::span<const double>(); }
std::span<const double> CandleFrame::high() const { return data_ ? std::span<const double>(data_->high) : std::span<const double>(); }
std::span<const double> CandleFrame::low() const { return data_ ? std::span<const double>(data_->low) : std::span<const double>(); }
std::span<const double> CandleFrame::close() const { return data_ ? std::span<const double>(data_->close) : std::span<const double>(); }
std::span<const double> CandleFrame::volume() const {
    return data_ ? std::span<const double>(data_->volume) : std::span<const double>();
}

std::size_t CandleFrame::estimated_size() const { return rows() * (sizeof(std::int64_t) + 5 * sizeof(double)); }

CandleFrame filter_range(const CandleFrame& frame, std::int64_t start, std::int64_t end) {
    const std::size_t n = frame.rows();
    if (n == 0) return frame;
    const auto ts = frame.timestamp();
    const std::size_t blocks = (n + kFilterBlock - 1) / kFilterBlock;
    auto block_end = [n](std::size_t b) { return std::min(n, (b + 1) * kFilterBlock); };

    std::vector<std::size_t> kept(blocks);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
        std::size_t count = 0;
        for (std::size_t i = b * kFilterBlock; i < block_end(b); ++i) count += in_range(ts[i], start, end);
        kept[b] = count;
    });
    const std::size_t total = std::accumulate(kept.begin(), kept.end(), std::size_t{0});
    if (total == n) return frame;

    std::vector<std::size_t> offset(blocks);
    std::exclusive_scan(kept.begin(), kept.end(), offset.begin(), std::size_t{0});
    FrameColumns out;
    out.resize(total);
    const auto o = frame.open(), h = frame.high(), l = frame.low(), c = frame.close(), v = frame.volume();
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
        std::size_t at = offset[b];
        for (std::size_t i = b * kFilterBlock; i < block_end(b); ++i) {
            if (!in_range(ts[i], start, end)) continue;
            out.timestamp[at] = ts[i];
            out.open[at] = o[i];
            out.high[at] = h[i];
            out.low[at] = l[i];
            out.close[at] = c[i];
            out.volume[at] = v[i];
            ++at;
        }
    });
    return CandleFrame(std::move(out));
}

std::vector<Candle> extract_ohlcv_columns(const CandleFrame& frame) {
    const std::size_t n = frame.rows();
    std::vector<Candle> out;
    out.reserve(n);
    // The list's pages are first touched in parallel: the zero fill of a
    // large list would otherwise take its page faults one at a time, which
    // costs more than the conversion itself.
    const std::size_t bytes = n * sizeof(Candle);
    if (bytes >= kPrefaultBytes) {
        auto* raw = reinterpret_cast<volatile unsigned char*>(out.data());
        tbb::parallel_for(std::size_t{0}, bytes / kPageBytes, [raw](std::size_t page) { raw[page * kPageBytes] = 0; });
    }
    out.resize(n);
    const auto ts = frame.timestamp();
    const auto o = frame.open(), h = frame.high(), l = frame.low(), c = frame.close(), v = frame.volume();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = Candle{ts[i], o[i], h[i], l[i], c[i], v[i]};
    });
    return out;
}

}  // namespace quintavo::tester
