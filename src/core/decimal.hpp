// A 128-bit integer as decimal digits: file times past 2262 and a workspace's total size no
// longer fit 64 bits, and both reach JSON text and the interpreter's int.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace brivel::decimal {

// Appends the digits of `v` as str(int) writes them: a '-' when negative, no leading zeros.
inline void put(std::string& out, __int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) {  // all but the rare wide values: 64-bit digits are far cheaper
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
        out.append(buf, r.ptr);
        return;
    }
    char buf[48];
    char* const end = buf + sizeof buf;
    char* p = end;
    const bool negative = v < 0;
    auto u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u);
    if (negative) *--p = '-';
    out.append(p, end);
}

inline std::string text(__int128 v) {
    std::string out;
    put(out, v);
    return out;
}

}  // namespace brivel::decimal
