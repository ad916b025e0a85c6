#pragma once
// Helpers of the account tests: an event sink that records what the page
// would receive, a chart loader's price input that records what it is
// given, a byte builder for wire fixtures, a bounded wait, and a window of
// the clock to place a parser's own time stamps in.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/binary_codec.h"
#include "core/events.h"
#include "core/log.h"
#include "core/time_utils.h"
#include "data/price_tick_sink.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace quintavo::testing {

// Yields once before taking each price, so concurrent senders would
// interleave if nothing kept them in order.
class RecordingLoader final : public data::PriceTickSink {
public:
    async::Task<void> send_price_tick(std::string_view, double price, std::uint64_t) override {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        std::lock_guard lock(mutex_);
        prices_.push_back(price);
    }
    bool takes_prices_of(std::string_view) const override { return true; }  // the lookup chooses
    std::vector<double> prices() const {
        std::lock_guard lock(mutex_);
        return prices_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> prices_;
};

// Wire bytes written out by hand, independent of the codec under test.
class WireBytes {
public:
    WireBytes& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    WireBytes& u32(std::uint32_t v) { return le(v, 4); }
    WireBytes& u64(std::uint64_t v) { return le(v, 8); }
    WireBytes& f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return le(bits, 8);
    }
    WireBytes& text(std::string_view s) {
        u64(s.size());
        for (char c : s) bytes_.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    WireBytes& none() { return u8(0); }
    WireBytes& some_f64(double v) { return u8(1).f64(v); }
    WireBytes& some_u64(std::uint64_t v) { return u8(1).u64(v); }
    WireBytes& some_text(std::string_view s) { return u8(1).text(s); }
    const binary::Bytes& bytes() const { return bytes_; }
    operator const binary::Bytes&() const { return bytes_; }

private:
    WireBytes& le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    binary::Bytes bytes_;
};

// A time the parser took from the clock: between the two readings.
struct NowWindow {
    std::uint64_t before = static_cast<std::uint64_t>(time_utils::now_millis());
    bool holds(std::uint64_t stamp) const {
        return stamp >= before && stamp <= static_cast<std::uint64_t>(time_utils::now_millis());
    }
};

}  // namespace quintavo::testing
