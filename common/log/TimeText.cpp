/*
 * Turns clock readings and thread ids into text. Nanosecond counts since 1970 are shown at a fixed
 * eight hours ahead of UTC by the code's own calendar arithmetic, without the system's time zone
 * data. The two stamp functions read the clock themselves and use the C library, one in UTC to the
 * second and one in local time to the millisecond.
 */
#include "log/TimeText.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace qktools {

namespace {
constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kSecPerDay = 86400;
constexpr int64_t kOffsetSec = 8 * 3600;

int64_t FloorDiv(int64_t n, int64_t d) noexcept
{
    // Integer division truncates toward zero, which would put instants before 1970 in the wrong
    // day: -1 / 86400 is 0, but the floor is -1.
    const int64_t q = n / d;
    return (n % d != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}

// Gregorian date of a day counted from 1970-01-01 (H. Hinnant's civil_from_days).
void CivilFromDays(int64_t nDays, int64_t& nYear, unsigned& nMonth, unsigned& nDay) noexcept
{
    // Counts from 1 March of year 0, so that a leap day falls at the end of its year. 146097 is
    // the number of days in 400 Gregorian years.
    nDays += 719468;
    const int64_t nEra = FloorDiv(nDays, 146097);
    const auto nDoe = static_cast<unsigned>(nDays - nEra * 146097);
    const unsigned nYoe = (nDoe - nDoe / 1460 + nDoe / 36524 - nDoe / 146096) / 365;
    const unsigned nDoy = nDoe - (365 * nYoe + nYoe / 4 - nYoe / 100);
    const unsigned nMp = (5 * nDoy + 2) / 153;
    nDay = nDoy - (153 * nMp + 2) / 5 + 1;
    // nMp counts months from March as 0, so 10 and 11 are January and February and belong to the
    // next calendar year. Day 0 gives nYoe 369, nDoy 306 and nMp 10, hence 1970/1/1.
    nMonth = nMp < 10 ? nMp + 3 : nMp - 9;
    nYear = static_cast<int64_t>(nYoe) + nEra * 400 + (nMonth <= 2 ? 1 : 0);
}
} // namespace

// Seconds are 64-bit: a 32-bit count would turn instants after January 2038 into 1901.
std::string NsToTimeString(int64_t nNs)
{
    // Flooring keeps the fraction between 0 and 999999999 for negative input too: -1 ns is second
    // -1 plus 999999999 ns.
    const int64_t nSecUtc = FloorDiv(nNs, kNsPerSec);
    const int64_t nFrac = nNs - nSecUtc * kNsPerSec;
    const int64_t nSec = nSecUtc + kOffsetSec;
    const int64_t nDays = FloorDiv(nSec, kSecPerDay);
    const int64_t nOfDay = nSec - nDays * kSecPerDay;
    int64_t nYear = 0;
    unsigned nMonth = 0;
    unsigned nDay = 0;
    CivilFromDays(nDays, nYear, nMonth, nDay);
    char acText[96];
    // Fields are not padded, and the last one is a plain count of nanoseconds: input 0 gives
    // "1970/1/1 8:0:0.0".
    std::snprintf(acText, sizeof acText, "%lld/%u/%u %lld:%lld:%lld.%lld", static_cast<long long>(nYear), nMonth,
                  nDay, static_cast<long long>(nOfDay / 3600), static_cast<long long>(nOfDay % 3600 / 60),
                  static_cast<long long>(nOfDay % 60), static_cast<long long>(nFrac));
    return acText;
}

uint64_t PrintTimeNs(const std::string& strName, uint64_t nNs)
{
    // Zero asks for the current time; the caller gets back the value that was printed.
    if (nNs == 0)
        nNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    std::printf("%s: ( %llu ns) : %s\n", strName.c_str(), static_cast<unsigned long long>(nNs),
                NsToTimeString(static_cast<int64_t>(nNs)).c_str());
    std::fflush(stdout);
    return nNs;
}

std::string ThreadIdString(const std::thread::id& oId)
{
    std::ostringstream oOut;
    oOut << oId;
    return oOut.str();
}

uint64_t ThreadIdNumber(const std::thread::id& oId)
{
    // Relies on the id printing as a decimal number; stoull throws std::invalid_argument when the
    // text does not start with one.
    return std::stoull(ThreadIdString(oId));
}

std::string UtcTimeStamp()
{
    const std::time_t tNow = std::time(nullptr);
    std::tm stTm = {};
    ::gmtime_r(&tNow, &stTm);
    char acText[64] = {};
    // Has no '/' or ':', so it fits in a file name. Calls within the same second give the same
    // text.
    std::strftime(acText, sizeof acText, "%Y-%m-%d-%H-%M-%S", &stTm);
    return acText;
}

std::string LocalTimeMs()
{
    const auto tNow = std::chrono::system_clock::now().time_since_epoch();
    // Seconds and milliseconds come from one reading, so they cannot disagree: 1999 ms gives
    // second 1 and ".999".
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(tNow).count();
    const std::time_t tSec = static_cast<std::time_t>(nMs / 1000);
    std::tm stTm = {};
    ::localtime_r(&tSec, &stTm);
    char acText[64];
    std::snprintf(acText, sizeof acText, "%d-%02d-%02d %02d:%02d:%02d.%03d", stTm.tm_year + 1900, stTm.tm_mon + 1,
                  stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec, static_cast<int>(nMs % 1000));
    return acText;
}

} // namespace qktools
