// The benchmarks' statistics (kit/stats.h): percentiles by linear
// interpolation between closest ranks, and the summary of a figure's runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kit/stats.h"

namespace {

// One row of the percentile table. p is a fraction, so 0.5 asks for the median and 1 for the
// maximum, and what is printed when the row fails.
struct PercentileCase {
    const char* what;
    std::vector<double> samples;
    double p;
    double expected;  // NaN: the result must be NaN
};

TEST(KitStats, PercentileTable) {
    std::vector<double> hundredDown;  // 100, 99, ..., 1
    // Filled in descending order, so the p99 row passes only if the samples are put in order
    // first: h = 98.01 then falls between 99 and 100 and gives 99.01.
    for (int i = 100; i >= 1; i--) hundredDown.push_back(i);
    const std::vector<PercentileCase> cases = {
        {"empty", {}, 0.5, NAN},
        {"only NaNs", {NAN, NAN}, 0.5, NAN},
        {"NaN p", {1, 2, 3}, NAN, NAN},
        {"one sample, p0", {7}, 0, 7},
        {"one sample, p50", {7}, 0.5, 7},
        {"one sample, p100", {7}, 1, 7},
        {"odd count, p50 is the middle one", {1, 2, 3, 4, 5}, 0.5, 3},
        {"even count, p50 is the mean of the middle two", {1, 2, 3, 10}, 0.5, 2.5},
        {"p0 is the minimum", {4, 9, 1, 6}, 0, 1},
        {"p100 is the maximum", {4, 9, 1, 6}, 1, 9},
        {"unsorted input", {50, 10, 40, 20, 30}, 0.25, 20},
        {"between ranks: h = 0.9 * 4 = 3.6", {0, 10, 20, 30, 40}, 0.9, 36},
        {"p99 of 1..100: h = 0.99 * 99 = 98.01", hundredDown, 0.99, 99.01},
        {"p below 0 is clamped", {3, 1, 2}, -0.5, 1},
        {"p above 1 is clamped", {3, 1, 2}, 1.5, 3},
        {"NaN samples are left out", {NAN, 5, NAN, 1, 3}, 0.5, 3},
        {"duplicates", {2, 2, 2, 8}, 0.5, 2},
        {"negative values", {-3, -1, -2}, 0.5, -2},
    };
    for (const auto& c : cases) {
        const double got = kit::percentile(c.samples, c.p);
        // NaN compares unequal to everything, itself included, so EXPECT_NEAR could never pass for
        // these rows.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.what << ": got " << got;
        else
            EXPECT_NEAR(got, c.expected, 1e-9) << c.what;
    }
}

TEST(KitStats, SummaryTable) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        std::size_t count;
        double median, min, max, mean;
    };
    // After the samples each row lists count, median, min, max and mean. For {8, 2, 4, 1} the
    // median is (2 + 4) / 2 = 3 and the mean 15 / 4 = 3.75.
    const std::vector<Case> cases = {
        {"one sample", {4}, 1, 4, 4, 4, 4},
        {"odd count, unsorted", {9, 1, 5}, 3, 5, 1, 9, 5},
        {"even count", {8, 2, 4, 1}, 4, 3, 1, 8, 3.75},
        {"NaN samples are left out", {NAN, 6, 2, NAN}, 2, 4, 2, 6, 4},
    };
    for (const auto& c : cases) {
        const kit::Summary s = kit::summarize(c.samples);
        // The count covers only the samples that were used: {NAN, 6, 2, NAN} gives 2, and the mean
        // is 8 / 2 = 4.
        EXPECT_EQ(s.count, c.count) << c.what;
        EXPECT_DOUBLE_EQ(s.median, c.median) << c.what;
        EXPECT_DOUBLE_EQ(s.min, c.min) << c.what;
        EXPECT_DOUBLE_EQ(s.max, c.max) << c.what;
        EXPECT_DOUBLE_EQ(s.mean, c.mean) << c.what;
    }
    // No samples and nothing but NaNs must look the same to a caller: a count of 0 and NaN in the
    // other figures, not a 0 that could pass for a measurement.
    for (const std::vector<double>& none : {std::vector<double>{}, std::vector<double>{NAN}}) {
        const kit::Summary s = kit::summarize(none);
        EXPECT_EQ(s.count, 0u);
        EXPECT_TRUE(std::isnan(s.median) && std::isnan(s.min) && std::isnan(s.max) && std::isnan(s.mean));
    }
}

// The cell the benchmarks print for a figure over their runs.
TEST(KitStats, MedianRangeCell) {
    EXPECT_EQ(kit::medianRange(kit::summarize({})), "-");
    // A single sample has no range to show. The double nearest to 2.345 lies slightly above it, so
    // two decimals give 2.35.
    EXPECT_EQ(kit::medianRange(kit::summarize({2.345}), 2), "2.35");
    EXPECT_EQ(kit::medianRange(kit::summarize({3, 1, 2, 10}), 1), "2.5 (1.0-10.0)");
    // The median and both ends are rounded, not cut off: 12.6 becomes 13, while 9.4 becomes 9.
    EXPECT_EQ(kit::medianRange(kit::summarize({12.6, 9.4, 30.2}), 0), "13 (9-30)");
    kit::Samples runs;
    EXPECT_EQ(runs.text(), "-");
    runs.add(5);
    runs.add(NAN);  // a run that could not measure it
    runs.add(1);
    // The NaN run is left out, so the median is that of 1 and 5.
    EXPECT_EQ(runs.text(), "3.0 (1.0-5.0)");
}

}  // namespace
