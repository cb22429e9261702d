/*
 * Checks that decimal::text prints 128-bit integers correctly across the int64 and __int128
 * limits, and that decimal::put appends to a string that already has text.
 */
#include "check.hpp"
#include "core/decimal.hpp"

using namespace brivel;

namespace {
// All ones, unsigned, shifted right once clears only the sign bit. This gives the largest
// __int128, whose negation minus one is the smallest.
constexpr __int128 kMax = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
}

TEST(decimal_matches_str_of_int) {
    struct Case {
        __int128 v;
        const char* want;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
        {static_cast<__int128>(INT64_MAX) + 1, "9223372036854775808"},
        {static_cast<__int128>(INT64_MIN) - 1, "-9223372036854775809"},
        {static_cast<__int128>(10000000000) * 1000000000 + 5, "10000000000000000005"},
        {kMax, "170141183460469231731687303715884105727"},
        {-kMax - 1, "-170141183460469231731687303715884105728"},
    };
    for (const Case& c : cases) CHECK(decimal::text(c.v) == c.want);
}

TEST(decimal_appends) {
    std::string out = "n=";
    decimal::put(out, -12);
    CHECK(out == "n=-12");
}
