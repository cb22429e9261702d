/*
 * Plans a multipart upload: the part size, the part count and each part's byte range, plus the
 * ETag check of a part and the pause after a failed attempt. Sizes are widened to __int128 for
 * every product and sum, and narrow() brings results back to 64 bits, throwing overflow_error when
 * they do not fit.
 */
#include "core/dataparts.hpp"

#include <algorithm>
#include <cmath>

#include "core/hex_digit.hpp"

namespace brivel::dataparts {
namespace {

using Wide = __int128;

// C++ division truncates, so a remainder with operands of opposite signs steps q down one:
// floordiv(-7, 2) is -4, where -7 / 2 is -3.
Wide floordiv(Wide a, Wide b) {
    if (b == 0) throw ZeroDivision();
    Wide q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Ceiling by negation: ceildiv(7, 2) = -floordiv(-7, 2) = 4.
Wide ceildiv(Wide a, Wide b) { return -floordiv(-a, b); }

std::int64_t narrow(Wide v) {
    if (v > INT64_MAX || v < INT64_MIN) throw std::overflow_error("part size out of range");
    return static_cast<std::int64_t>(v);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::int64_t part_size(std::int64_t size, std::int64_t configured, std::int64_t max_parts) {
    Wide room = static_cast<Wide>(max_parts) - kHeadroomParts;
    if (static_cast<Wide>(size) <= static_cast<Wide>(configured) * room) return configured;
    // With max_parts 10000 (room 9000) and 8 MiB configured, 100 GiB needs ceil(107374182400 /
    // 9000) = 11930465 bytes, rounded up to 12 MiB.
    Wide needed = ceildiv(size, room);
    Wide rounded = floordiv(needed + kMiB - 1, kMiB) * kMiB;
    return narrow(std::min<Wide>(rounded, kMaxPartSize));
}

std::int64_t part_count(std::int64_t size, std::int64_t part_size) {
    // A size of 0 gives n = 0, which max raises to a single part.
    Wide n = floordiv(static_cast<Wide>(size) + part_size - 1, part_size);
    return narrow(std::max<Wide>(1, n));
}

Range part_range(std::int64_t pn, std::int64_t part_size, std::int64_t size) {
    Wide off = (static_cast<Wide>(pn) - 1) * part_size;
    // Part 3 of 5 MiB parts in 12 MiB: offset 10 MiB, length min(5, 2) = 2 MiB.
    Wide len = std::min<Wide>(part_size, static_cast<Wide>(size) - off);
    return {narrow(off), narrow(len)};
}

std::string_view strip_quotes(std::string_view etag) {
    std::size_t b = etag.find_first_not_of('"');
    // An empty ETag, or one made only of quotes, gives an empty view.
    if (b == std::string_view::npos) return {};
    std::size_t e = etag.find_last_not_of('"');
    return etag.substr(b, e - b + 1);
}

EtagCheck check_etag(std::string_view etag, std::string_view md5_hex) {
    if (etag.size() != 32) return EtagCheck::kUnverifiable;
    bool same = md5_hex.size() == 32;
    for (std::size_t i = 0; i < 32; ++i) {
        if (hex::digit(static_cast<unsigned char>(etag[i])) < 0) return EtagCheck::kUnverifiable;
        // Only the ETag is lowered; md5_hex is compared as given.
        same = same && lower(etag[i]) == md5_hex[i];
    }
    return same ? EtagCheck::kMatches : EtagCheck::kContradicts;
}

double backoff_base(std::int64_t attempt) {
    // The cap is reached from attempt 6 on; clamping first keeps huge attempt numbers out of
    // the floating-point range.
    return attempt >= 6 ? 30.0 : std::ldexp(0.5, static_cast<int>(std::max<std::int64_t>(attempt, -1100)));
}

double backoff_seconds(std::int64_t attempt) {
    const double base = backoff_base(attempt);
    // Python's % gives a non-negative remainder for a positive divisor.
    std::int64_t odd = ((attempt % 2) + 2) % 2;
    return base * (0.5 + 0.5 * static_cast<double>(odd));
}

}  // namespace brivel::dataparts
