#pragma once
// CandleFrame: candles held as six columns (timestamp, open, high, low,
// close, volume) of equal length. The columns are shared and never change
// once built, so a copy of a frame, the frame cache's entry and a filtered
// frame that keeps every row all use the same data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "storage/candle.h"

namespace quintavo::tester {

// An allocator that leaves new elements uninitialised: the readers fill
// every slot themselves, in parallel, so zeroing first would only cost a
// serial pass over the whole column.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};

template <class T>
using ColumnData = std::vector<T, DefaultInitAllocator<T>>;

struct FrameColumns {
    ColumnData<std::int64_t> timestamp;
    ColumnData<double> open, high, low, close, volume;

    // Every column sized to `rows`, contents unset.
    void resize(std::size_t rows);
};

class CandleFrame {
public:
    CandleFrame() = default;  // no rows
    // The columns must all have the same length.
    explicit CandleFrame(FrameColumns columns);
    [[nodiscard]] static CandleFrame from_candles(const std::vector<Candle>& candles);

    [[nodiscard]] std::size_t rows() const { return data_ ? data_->timestamp.size() : 0; }
    [[nodiscard]] std::span<const std::int64_t> timestamp() const;
    [[nodiscard]] std::span<const double> open() const;
    [[nodiscard]] std::span<const double> high() const;
    [[nodiscard]] std::span<const double> low() const;
    [[nodiscard]] std::span<const double> close() const;
    [[nodiscard]] std::span<const double> volume() const;

    // Bytes held by the column buffers: 48 a row.
    [[nodiscard]] std::size_t estimated_size() const;
    // True when both frames use the same column data.
    [[nodiscard]] bool shares_columns_with(const CandleFrame& other) const { return data_ == other.data_; }

private:
    std::shared_ptr<const FrameColumns> data_;
};

// The rows whose timestamp lies in [start, end], in their order. When every
// row is kept the result shares the frame's columns.
[[nodiscard]] CandleFrame filter_range(const CandleFrame& frame, std::int64_t start, std::int64_t end);

// One Candle a row, in row order; the rows are converted in parallel into a
// list allocated once, the caller waiting until all are done.
[[nodiscard]] std::vector<Candle> extract_ohlcv_columns(const CandleFrame& frame);

}  // namespace quintavo::tester
