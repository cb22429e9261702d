/*
 * Pins down the part arithmetic for splitting a size into numbered parts, the ETag check against
 * an MD5 hex digest, and the two backoff tables, each by exact expected values.
 */
#include <cstdint>

#include "check.hpp"
#include "core/dataparts.hpp"

using namespace brivel;

TEST(dataparts_size_keeps_configured_until_9000_parts) {
    const std::int64_t mib64 = 64 * dataparts::kMiB;
    // 603979776000 bytes is 9000 parts of 64 MiB, so the configured size holds. One byte more
    // grows it to 68157440 (65 MiB), and 603979776001 / 68157440 is about 8861.5, hence 8862
    // parts.
    CHECK_EQ(dataparts::part_size(603979776000LL, mib64, 10000), mib64);
    CHECK_EQ(dataparts::part_size(603979776001LL, mib64, 10000), 68157440LL);
    CHECK_EQ(dataparts::part_count(603979776001LL, 68157440LL), 8862);
    CHECK_EQ(dataparts::part_size(100, mib64, 10000), mib64);
}

TEST(dataparts_size_caps_at_5_gib_and_counts_parts) {
    const std::int64_t five = dataparts::kMaxPartSize;
    // 53687091200000 is 10000 parts of 5 GiB, so the size stops at the cap. One byte more then
    // makes part_count give 10001 rather than a larger part.
    CHECK_EQ(dataparts::part_size(53687091200000LL, 64 * dataparts::kMiB, 10000), five);
    CHECK_EQ(dataparts::part_count(53687091200000LL, five), 10000);
    CHECK_EQ(dataparts::part_count(53687091200001LL, five), 10001);
    // A configured size above 5 GiB or of zero takes the growth rule.
    CHECK_EQ(dataparts::part_size(10, 0, 10000), dataparts::kMiB);
    CHECK_EQ(dataparts::part_size(0, 0, 10000), 0);
}

TEST(dataparts_count_and_ranges) {
    // Parts are numbered from 1, and an empty size still counts as one part. 150 bytes in parts of
    // 64 make 3, and part 3 starts at 128 with the 22 bytes left.
    CHECK_EQ(dataparts::part_count(0, 64), 1);
    CHECK_EQ(dataparts::part_count(150, 64), 3);
    auto last = dataparts::part_range(3, 64, 150);
    CHECK_EQ(last.offset, 128);
    CHECK_EQ(last.length, 22);
    const std::int64_t mib64 = 64 * dataparts::kMiB;
    // Part 5 of 300 MiB in 64 MiB parts begins at 256 MiB, so it holds only 44 MiB.
    CHECK_EQ(dataparts::part_range(5, mib64, 300 * dataparts::kMiB).length, 44 * dataparts::kMiB);
}

TEST(dataparts_zero_room_divides_by_zero) {
    bool raised = false;
    try {
        dataparts::part_size(10, 1, 1000);
    } catch (const dataparts::ZeroDivision&) {
        raised = true;
    }
    CHECK(raised);
}

TEST(dataparts_etag_rules) {
    // Every leading and trailing double quote is removed. A W/ prefix keeps its opening quote
    // because that quote is not at the start.
    CHECK_EQ(std::string(dataparts::strip_quotes("\"\"abc\"\"")), "abc");
    CHECK_EQ(std::string(dataparts::strip_quotes("W/\"abc\"")), "W/\"abc");
    CHECK_EQ(std::string(dataparts::strip_quotes("\"\"")), "");
    const char* md5 = "900150983cd24fb0d6963f7d28e17f72";
    // A non-hex digit gives kUnverifiable even where another digit already differs, so the form is
    // checked before the comparison. Letter case is ignored.
    struct Case {
        const char* etag;
        dataparts::EtagCheck want;
    } cases[] = {
        {"900150983cd24fb0d6963f7d28e17f72", dataparts::EtagCheck::kMatches},
        {"900150983CD24FB0D6963F7D28E17F72", dataparts::EtagCheck::kMatches},
        {"000150983cd24fb0d6963f7d28e17f72", dataparts::EtagCheck::kContradicts},
        {"900150983cd24fb0d6963f7d28e17f7", dataparts::EtagCheck::kUnverifiable},
        {"900150983cd24fb0d6963f7d28e17f722", dataparts::EtagCheck::kUnverifiable},
        {"900150983cd24fb0d6963f7d28e17f-2", dataparts::EtagCheck::kUnverifiable},
        {"g00150983cd24fb0d6963f7d28e17f72", dataparts::EtagCheck::kUnverifiable},
        {"000150983cd24fb0d6963f7d28e17fg2", dataparts::EtagCheck::kUnverifiable},
        {"", dataparts::EtagCheck::kUnverifiable},
    };
    for (const Case& c : cases) CHECK(dataparts::check_etag(c.etag, md5) == c.want);
}

TEST(dataparts_backoff_table) {
    const double want[] = {0.25, 1.0, 1.0, 4.0, 4.0, 16.0, 15.0, 30.0, 15.0, 30.0};
    for (int a = 0; a < 10; ++a) CHECK(dataparts::backoff_seconds(a) == want[a]);
}

TEST(dataparts_backoff_base) {
    const double want[] = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0};
    for (int a = 0; a < 8; ++a) CHECK(dataparts::backoff_base(a) == want[a]);
    CHECK(dataparts::backoff_base(INT64_MAX) == 30.0);
    CHECK(dataparts::backoff_base(-1) == 0.25 && dataparts::backoff_base(INT64_MIN) == 0.0);
}
