/*
 * Finds the processor clock by two independent routes and reconciles them. cpu_mhz_by_sampling
 * times the cycle counter against the wall clock and takes the median of several line fits, while
 * cpu_mhz_from_proc_file reads the figure the kernel reports. measure_cpu_mhz runs both and lets
 * cpu_mhz_choose decide. Throughout, 0 means that no usable value was found.
 */
#include "rdmatest/RdmaCpuMhz.h"

#include <sys/time.h>
#include <x86intrin.h>
#include <utility>
#include <cmath>
#include <cstdio>

#include "log/Owners.h"

namespace
{
constexpr int SAMPLES = 200;
// A fit taken while other work preempts the sampler can be off or fail; the median of a few good
// ones is not, and a failed fit is retried a few times.
constexpr int FITS = 3;
constexpr int ATTEMPTS = 6;

// Fits a line through (microseconds, cycles) points by least squares. Its slope is cycles per
// microsecond, which is the clock in MHz.
double FitOnce()
{
    double dSumX = 0, dSumY = 0, dSumXX = 0, dSumYY = 0, dSumXY = 0;
    for (int i = 0; i < SAMPLES; ++i)
    {
        struct timeval stStart, stNow;
        const unsigned long long nStart = __rdtsc();
        if (gettimeofday(&stStart, nullptr) != 0)
        {
            fputs("gettimeofday failed.\n", stderr);
            return 0;
        }
        long nUsec = 0;
        // Spins until the window is long enough: 100 us for the first sample and 2090 us for the
        // last. The spread of lengths gives the line its slope, and one fit takes about 0.22 s in
        // all.
        do
        {
            if (gettimeofday(&stNow, nullptr) != 0)
            {
                fputs("gettimeofday failed.\n", stderr);
                return 0;
            }
            nUsec = (stNow.tv_sec - stStart.tv_sec) * 1000000L + (stNow.tv_usec - stStart.tv_usec);
        } while (nUsec < 100 + 10 * i);
        const double dX = static_cast<double>(nUsec);
        const double dY = static_cast<double>(__rdtsc() - nStart);
        dSumX += dX;
        dSumY += dY;
        dSumXX += dX * dX;
        dSumYY += dY * dY;
        dSumXY += dX * dY;
    }
    const double dN = SAMPLES;
    const double dNum = dN * dSumXY - dSumX * dSumY;
    const double dDenX = dN * dSumXX - dSumX * dSumX;
    const double dDenY = dN * dSumYY - dSumY * dSumY;
    const double dR2 = (dNum * dNum) / (dDenX * dDenY);
    // Written as a negation so that a NaN, from a zero denominator, is rejected as well.
    if (!(dR2 >= 0.9))
    {
        fprintf(stderr, "Correlation coefficient r^2: %g < 0.9\n", dR2);
        return 0;
    }
    return dNum / dDenX;
}
}  // namespace

double cpu_mhz_by_sampling()
{
    double adFits[FITS];
    int nGood = 0;
    for (int i = 0; i < ATTEMPTS && nGood < FITS; ++i)
    {
        const double d = FitOnce();
        if (d > 0) adFits[nGood++] = d;
    }
    if (nGood == 0) return 0;
    for (int i = 1; i < nGood; ++i)   // a few values: insertion order
        for (int j = i; j > 0 && adFits[j - 1] > adFits[j]; --j) std::swap(adFits[j - 1], adFits[j]);
    // With three fits this is the middle one; with two it is the larger.
    return adFits[nGood / 2];
}

double cpu_mhz_from_proc_file(const char* path, int ignore_cpu_freq)
{
    const qktools::FilePtr pFile(fopen(path, "r"));
    if (!pFile) return 0;
    char acLine[256];
    double dFirst = 0;
    bool bFound = false, bWarned = false;
    while (fgets(acLine, sizeof(acLine), pFile.get()) != nullptr)
    {
        double dValue = 0;
        if (sscanf(acLine, "cpu MHz : %lf", &dValue) != 1) continue;
        if (!bFound)
        {
            dFirst = dValue;
            bFound = true;
            continue;
        }
        // Later cores are compared with the first one found, and the warning is given once. It
        // doesn't change the result.
        if (!ignore_cpu_freq && !bWarned && std::fabs(dFirst - dValue) / dFirst > 0.02)
        {
            fprintf(stderr, "Conflicting CPU frequency values detected: %lf != %lf. CPU Frequency is not max.\n", dFirst, dValue);
            bWarned = true;
        }
    }
    return bFound ? dFirst : 0;
}

double cpu_mhz_choose(double measured, double reported)
{
    if (measured == 0 || reported == 0) return 0;
    // The reported value wins while the two agree within 2%. With 3000 reported, a measured 3050
    // gives 3000, but a measured 3100 is more than 60 away and is returned itself.
    return std::fabs(measured - reported) > 0.02 * reported ? measured : reported;
}

double measure_cpu_mhz(int ignore_cpu_freq)
{
    const double dMeasured = cpu_mhz_by_sampling();
    const double dReported = cpu_mhz_from_proc_file("/proc/cpuinfo", ignore_cpu_freq);
    return cpu_mhz_choose(dMeasured, dReported);
}
