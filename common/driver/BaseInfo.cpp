#include "driver/BaseInfo.h"

#include <cstdio>

#include "log/LogManager.h"

namespace qktools {

namespace {
bool VersionCurrent(uint32_t nMajor, uint32_t nMinor) noexcept { return nMajor > 2 && nMinor > 1; }
} // namespace

int VetBaseInfo(const qktools_base_info_t& tBaseInfo)
{
    const uint32_t nMagic = tBaseInfo.magic_number;
    if (nMagic != QKTOOLS_MAGIC_NUMBER)
    {
        LOG_PRINT(DEBUG, "can not get matched magic code, find %x need %x\n", nMagic, QKTOOLS_MAGIC_NUMBER);
        return QKTOOLS_ERR_MAGIC;
    }
    const uint32_t nMajor = tBaseInfo.tools_ver_major;
    const uint32_t nMiddle = tBaseInfo.tools_ver_middle;
    const uint32_t nMinor = tBaseInfo.tools_ver_minor;
    if (VersionCurrent(nMajor, nMinor))
        return 0;
    LOG_PRINT(DEBUG, "can not get matched driver version, find %d.%d.%d, need %d.%d.%d\n", nMajor, nMiddle, nMinor,
              QK_NEED_VER_MAJOR, QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR);
    // Two older interfaces the tools still serve, with a warning from the v2 reader.
    const bool bOld151 = nMajor == 1 && nMiddle == 5 && nMinor == 1;
    const bool bOld301 = nMajor == 3 && nMiddle == 0 && nMinor == 1;
    return (bOld151 || bOld301) ? 0 : QKTOOLS_ERR_VERSION;
}

int qktools_check_driver_version(uint32_t nMajor, uint32_t nMiddle, uint32_t nMinor)
{
    LOG_PRINT(DEBUG, "now driver version %d.%d.%d, compatible %d.%d.%d, need %d.%d.%d at least\n", nMajor, nMiddle,
              nMinor, QK_NEED_VER_MAJOR, QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR, QK_NEED_VER_MAJOR,
              QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR);
    if (nMajor > 3 || nMinor > 2)
    {
        // Shown whatever the log threshold; the caller, not the library, ends the program.
        std::fputs("[System error] Please update tools version\n", stdout);
        std::fflush(stdout);
        return QKTOOLS_ERR_DRIVER_TOO_NEW;
    }
    if (VersionCurrent(nMajor, nMinor))
        return 0;
    LOG_PRINT(WARN, "[Warning] Please use an earlier version of the tool\n");
    return -1;
}

} // namespace qktools
