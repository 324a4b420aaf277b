// Figures over samples, for the benchmarks' tables: a percentile and a
// summary (count, median, min, max, mean).
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace kit {

// The p-th quantile of the samples, p a fraction from 0 to 1 (0.99 for the
// 99th percentile; out of range, it is clamped), by linear interpolation
// between the closest ranks: sorted x[0..n-1], the value at position
// h = p * (n - 1), that is x[floor(h)] + (h - floor(h)) * (x[floor(h)+1] -
// x[floor(h)]). p = 0 is the minimum, p = 1 the maximum, p = 0.5 the median
// (the mean of the middle two of an even count). NaN samples are left out;
// with none left, or a NaN p, the result is NaN. The order of the samples
// does not matter.
double percentile(std::vector<double> samples, double p);

// Count, median (percentile 0.5, as above), min, max and mean of the
// samples, NaN ones left out. With none left, count is 0 and the rest NaN.
struct Summary {
    std::size_t count = 0;
    double median = NAN, min = NAN, max = NAN, mean = NAN;
};
Summary summarize(std::vector<double> samples);

// A table cell: "median (min-max)", each with `decimals` decimals; just the
// median of a single sample; "-" with none.
std::string medianRange(const Summary& s, int decimals = 1);

// Samples gathered one by one, as a figure over a benchmark's runs.
struct Samples {
    std::vector<double> values;
    void add(double x) { values.push_back(x); }
    Summary summary() const { return summarize(values); }
    std::string text(int decimals = 1) const { return medianRange(summary(), decimals); }
};

}  // namespace kit
