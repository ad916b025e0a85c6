#pragma once
// The CSV reader of the memory-mapped reading: candle cache bytes, read in
// place, into a CandleFrame. Its rules are a CSV reader's, stricter than the
// line reading's (candle_format.h), which skips what it cannot use:
//   - lines end at a line feed (a carriage return before it is dropped); an
//     empty line is skipped; there is no header row;
//   - fields are separated by commas; a field may be enclosed in double
//     quotes, "" inside standing for one quote; a row needs six fields and
//     the ones after the sixth are ignored;
//   - field 1 is a 64-bit signed integer (optional sign, digits), fields 2
//     to 6 decimal floating-point numbers (a whole number reads as that
//     number); nothing around a value is trimmed;
//   - an empty field is a null cell, read as 0.
// The bytes must be UTF-8: the first bad sequence fails the read before any
// row is parsed. Then the first row that breaks a rule fails the whole read
// with a message that names its line. The bytes are checked and parsed in
// pieces in parallel on the work pool; the columns are allocated once.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tester/candle_frame.h"

namespace quintavo::tester {

struct CsvReadError {
    bool utf8 = false;  // the bytes are not UTF-8
    // "invalid utf-8 sequence of 1 bytes from index 14", "incomplete utf-8
    // byte sequence from index 20"; or "line 3: could not parse `abc` as i64
    // in field 1", "line 4: 5 fields, expected at least 6" (lines from 1).
    std::string message;
};

[[nodiscard]] tl::expected<CandleFrame, CsvReadError> read_csv_frame(std::string_view bytes);

}  // namespace quintavo::tester
