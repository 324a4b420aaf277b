/*
 * Computes percentiles and summaries of samples, ignoring NaNs, and formats a median with its
 * range.
 */
#include "kit/stats.h"

#include <algorithm>
#include <cstdio>

namespace kit {
namespace {

// The samples without NaNs, sorted.
std::vector<double> sortedNumbers(std::vector<double> v) {
    // NaN compares false with everything, which breaks the ordering that sort requires.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Interpolates between neighbours: for 10, 20, 30, 40 and p 0.5, h is 1.5, so the result is 20 +
// 0.5 * 10 = 25.
double atFraction(const std::vector<double>& sorted, double p) {
    if (sorted.empty() || std::isnan(p)) return NAN;
    p = std::clamp(p, 0.0, 1.0);
    const double h = p * static_cast<double>(sorted.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(h));
    // With p 1 or a single sample there is no right neighbour to read.
    if (lo + 1 >= sorted.size()) return sorted.back();
    return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[lo + 1] - sorted[lo]);
}

}  // namespace

double percentile(std::vector<double> samples, double p) {
    return atFraction(sortedNumbers(std::move(samples)), p);
}

Summary summarize(std::vector<double> samples) {
    const std::vector<double> s = sortedNumbers(std::move(samples));
    Summary out;
    out.count = s.size();
    // Without numbers, only count is set and the other fields keep their initial values.
    if (s.empty()) return out;
    out.median = atFraction(s, 0.5);
    out.min = s.front();
    out.max = s.back();
    double sum = 0;
    for (double x : s) sum += x;
    out.mean = sum / static_cast<double>(s.size());
    return out;
}

// Gives "-" for no samples, "5.0" for one and "5.0 (3.0-9.0)" for more.
std::string medianRange(const Summary& s, int decimals) {
    if (s.count == 0) return "-";
    char buf[128];
    if (s.count == 1)
        std::snprintf(buf, sizeof(buf), "%.*f", decimals, s.median);
    else
        std::snprintf(buf, sizeof(buf), "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.min, decimals,
                      s.max);
    return buf;
}

}  // namespace kit
