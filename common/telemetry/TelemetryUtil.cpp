/*
 * Compares a card model, prints the time, jitters a percentage and joins a name with numbers; the
 * functions share no state and can be called in any order.
 */
#include "telemetry/TelemetryUtil.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "log/TextUtil.h"

namespace qktools {

bool IsNotQK1MCard(const char* pcModel)
{
    return !StrEqualNoCase(pcModel ? pcModel : "", "QK1M");
}

void PrintTimestamp()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const time_t t = tv.tv_sec;
    struct tm stTm
    {
    };
    // Stays empty if the local time can't be worked out, and the line is then printed without a
    // time.
    char acTime[64] = "";
    if (::localtime_r(&t, &stTm))
        std::snprintf(acTime, sizeof acTime, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", stTm.tm_year + 1900,
                      stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec,
                      static_cast<long>(tv.tv_usec / 1000));
    std::printf("%-34s: %s\n", "Timestamp", acTime);
}

double JitterPercent(uint32_t nValue, uint32_t nSpread)
{
    if (nValue == 0)
        return 0.0;
    constexpr double kRange = 2147483646.0;   // the generator's outputs are 1 .. 2^31 - 2
    // The minimal-standard generator (multiplier 16807); a seed of 0 becomes 1.
    std::minstd_rand0 oGen(static_cast<std::minstd_rand0::result_type>(std::time(nullptr) % 2147483647));
    const double dR1 = static_cast<double>(oGen()) - 1.0;
    const double dR2 = static_cast<double>(oGen()) - 1.0;
    // The two draws act as the low and high digits of one number in base kRange, giving a fraction
    // from 0 to below 0.5.
    const double dX = (dR1 + dR2 * kRange) / (kRange * kRange) * 0.5;
    // A spread of 10 cancels the shift, less lowers the value and more raises it: 50 with dX 0.25
    // and spread 30 gives 50.5.
    const double dR = static_cast<double>(nValue) - dX + dX * (static_cast<double>(nSpread) * 0.1);
    return dR < 0.0 ? 0.0 : (dR > 100.0 ? 100.0 : dR);
}

int JoinNameNumbers(const char* pcName, uint32_t nFirst, uint32_t nSecond, char* pcOut, size_t nOutSize)
{
    if (!pcOut || nOutSize == 0)
        return -1;
    if (!pcName)
    {
        std::snprintf(pcOut, nOutSize, "%s", "N/A");
        return -1;
    }
    const int n = std::snprintf(pcOut, nOutSize, "%s%u%u", pcName, nFirst, nSecond);
    // A result of nOutSize or more means the text was cut: "GMCU12" needs 7 bytes, so 6 leave
    // "GMCU1" and return -1.
    return n >= 0 && static_cast<size_t>(n) < nOutSize ? 0 : -1;
}

} // namespace qktools
