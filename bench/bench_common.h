// Small timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace quilby::bench {

using Clock = std::chrono::steady_clock;

// Times one call of f on the steady clock, in wall seconds. The steady clock is not moved by
// changes to the system clock.
template <class F>
double seconds_of(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's vector alone. It needs at least one
// sample. With an odd count it takes the middle one; with an even count it takes the mean of the
// two middles: {4,1,3,2} sorts to {1,2,3,4}, giving (2+3)/2 = 2.5.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The goal is met when ours/baseline is at most goal. Times are printed in milliseconds.
inline void report(const char* what, double ours, double baseline, double goal) {
    const double ratio = ours / baseline;
    std::printf("%s\n  ours     %.3f ms (median)\n  baseline %.3f ms (median)\n  ratio    %.2f (goal <= %.1f): %s\n",
                what, ours * 1e3, baseline * 1e3, ratio, goal, ratio <= goal ? "met" : "NOT met");
}

}  // namespace quilby::bench
