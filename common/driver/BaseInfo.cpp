/*
 * Reads the driver's base information and decides whether these tools can work with that driver.
 * The reader opens the node, lets the driver fill the caller's block, logs it and passes it to the
 * acceptance test, which checks the magic number before the version. The separate version check
 * takes bare numbers and also tells a driver that is too new from one that is too old. Both rest
 * on the same rule for a current version, but they treat older drivers differently.
 */
#include "driver/BaseInfo.h"

#include <cstdio>

#include "driver/DriverRequest.h"
#include "log/LogManager.h"

namespace qktools {

namespace {
// Major and minor are tested each on its own and the middle number takes no part: 3.0.2 passes,
// while 3.6.1 and 4.0.1 fail on the minor number.
bool VersionCurrent(uint32_t nMajor, uint32_t nMinor) noexcept { return nMajor > 2 && nMinor > 1; }
} // namespace

int VetBaseInfo(const qktools_base_info_t& tBaseInfo)
{
    const uint32_t nMagic = tBaseInfo.magic_number;
    // Tested first, since the version fields mean nothing in a block that lacks the magic number.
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
    // Matched on all three numbers: 3.0.1 is accepted although its minor number fails the rule
    // above, but 3.1.1 is refused. The mismatch line has been logged by then in either case.
    const bool bOld301 = nMajor == 3 && nMiddle == 0 && nMinor == 1;
    return (bOld151 || bOld301) ? 0 : QKTOOLS_ERR_VERSION;
}

int qktools_get_base_info(qktools_base_info_t* ptBaseInfo)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
        return -2;
    // Zeroed so that the fields not set below reach the driver as 0.
    qktools_ioctl_arg_t tArg{};
    tArg.output_length = sizeof *ptBaseInfo;
    tArg.output_address = reinterpret_cast<uintptr_t>(ptBaseInfo);
    const int nRet = RequestChecked(oFd.Get(), QK_IOC_BASE_INFO, tArg);

    // Shown before the result is looked at: after a failed request they show what the block held.
    const uint32_t nMagic = ptBaseInfo->magic_number, nMajor = ptBaseInfo->tools_ver_major;
    const uint32_t nMiddle = ptBaseInfo->tools_ver_middle, nMinor = ptBaseInfo->tools_ver_minor;
    const uint32_t nSize = ptBaseInfo->device_info_size, nChange = ptBaseInfo->card_change_count;
    LOG_PRINT(DEBUG, "magic_number = 0x%x\n", nMagic);
    LOG_PRINT(DEBUG, "tools_ver_major = %d\n", nMajor);
    LOG_PRINT(DEBUG, "tools_ver_middle = %d\n", nMiddle);
    LOG_PRINT(DEBUG, "tools_ver_minor = %d\n", nMinor);
    LOG_PRINT(DEBUG, "device_info_size = %d\n", nSize);
    LOG_PRINT(DEBUG, "card_change_count = %d\n", nChange);
    if (nRet < 0)
    {
        LOG_PRINT(DEBUG, "can not get device info, ret=%d\n", nRet);
        return -1;
    }
    const int nVet = VetBaseInfo(*ptBaseInfo);
    // A refusal by the test replaces the request's own result; otherwise that result is passed on.
    return nVet == 0 ? nRet : nVet;
}

int qktools_check_driver_version(uint32_t nMajor, uint32_t nMiddle, uint32_t nMinor)
{
    LOG_PRINT(DEBUG, "now driver version %d.%d.%d, compatible %d.%d.%d, need %d.%d.%d at least\n", nMajor, nMiddle,
              nMinor, QK_NEED_VER_MAJOR, QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR, QK_NEED_VER_MAJOR,
              QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR);
    // Must come before the test for a current version, which has no upper limit: 4.0.2 would pass
    // there. After this line only major 3 with minor 2 can still return 0; 3.0.1 gets -1 here,
    // although VetBaseInfo accepts it.
    if (nMajor > 3 || nMinor > 2)
    {
        // Shown whatever the log threshold; the caller, not the library, ends the program.
        std::fputs("[System error] Please update tools version\n", stdout);
        // Standard output may be buffered when it is not a terminal; flushing gets the message out
        // even if the caller then ends the process abruptly.
        std::fflush(stdout);
        return QKTOOLS_ERR_DRIVER_TOO_NEW;
    }
    if (VersionCurrent(nMajor, nMinor))
        return 0;
    LOG_PRINT(WARN, "[Warning] Please use an earlier version of the tool\n");
    return -1;
}

} // namespace qktools
