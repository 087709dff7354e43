/*
 * Carries every open, request, read and write of the driver node down to CSysPort and turns
 * failures into negative results. Both request entries end in detail::RequestUntyped, which notes
 * the request in a per-thread slot while the driver holds it, so another thread can name a call
 * that hangs. The device-level read and write open and close the node themselves, while the others
 * work on the caller's descriptor. The rest are fixed tables and small tests on ids and flags that
 * touch no device.
 */
#include "driver/DriverNode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "driver/DriverRequest.h"
#include "driver/RequestCodes.h"
#include "driver/SysPort.h"
#include "log/LogManager.h"

namespace qktools {

namespace {
// The position in the table is the index callers pass, so reordering or inserting entries changes
// the id every later index yields.
constexpr uint32_t kanCoreIdKind0[] = {64,  65,  66,  67,  68,  69,  70,  71,  128, 129, 130, 131, 132, 133,
                                       134, 135, 704, 705, 706, 707, 640, 641, 642, 960, 512, 513, 514, 515};
constexpr uint32_t kanCoreIdKind1[] = {64,   65,   128,  129,  704,  705, 706, 707,
                                       4096, 4097, 4098, 4099, 4100, 960, 512, 513};
// Stops the build when an entry is lost or added by accident, which would shift the indexes or
// move the end of a table.
static_assert(std::size(kanCoreIdKind0) == 28 && std::size(kanCoreIdKind1) == 16);

// The ids share their low half but leave gaps in the high one (0x0203 is absent), so a range test
// cannot replace the list.
constexpr uint32_t kanBoardPciIds[] = {0x0200F1A5, 0x0201F1A5, 0x0202F1A5, 0x0204F1A5, 0x0205F1A5, 0x020FF1A5};

// One slot per thread, atomic because another thread may read it meanwhile. Relaxed order is
// enough: the number is only reported and guards no other data.
thread_local std::atomic<uint32_t> t_nInFlight{0};

/// Notes the request for as long as the driver holds it.
class CInFlight
{
public:
    explicit CInFlight(uint32_t nRequest) noexcept { t_nInFlight.store(nRequest, std::memory_order_relaxed); }
    // Writes 0 rather than an earlier value, so two of these must not be nested on one thread: the
    // inner one would clear the outer one's note.
    ~CInFlight() { t_nInFlight.store(0, std::memory_order_relaxed); }
    // A copy's destructor would clear the slot while the request is still running.
    CInFlight(const CInFlight&) = delete;
    CInFlight& operator=(const CInFlight&) = delete;
};

struct T_REQUEST_NAME
{
    uint32_t nRequest;
    const char* pcName;
};

// Both share-memory codes carry the same name; the number appended to the text tells them apart.
constexpr T_REQUEST_NAME kastRequestNames[] = {
    {QK_IOC_SET_CATEGORY, "SET_CATEGORY"},   {QK_IOC_SMI_FETCH, "SMI_FETCH"},
    {QK_IOC_PCIE_FETCH, "PCIE_FETCH"},       {QK_IOC_DEVICE_CAPABILITY, "DEVICE_CAPABILITY"},
    {QK_IOC_LOG_STATUS, "LOG_STATUS"},       {QK_IOC_DMA_ALLOC, "DMA_ALLOC"},
    {QK_IOC_DMA_START, "DMA_START"},         {QK_IOC_READ_MEM, "READ_MEM"},
    {QK_IOC_WRITE_MEM, "WRITE_MEM"},         {QK_IOC_CORE_TIME_SYNC, "CORE_TIME_SYNC"},
    {QK_IOC_DMA_TRANS, "DMA_TRANS"},         {QK_IOC_READ_MEM2, "READ_MEM2"},
    {QK_IOC_WRITE_MEM2, "WRITE_MEM2"},       {QK_IOC_MC_MONITOR, "MC_MONITOR"},
    {QK_IOC_CORE_ACCESS, "CORE_ACCESS"},     {QK_IOC_REG_WRITE, "REG_WRITE"},
    {QK_IOC_REG_READ, "REG_READ"},           {QK_IOC_SEND_DIE_BUFFER, "SEND_DIE_BUFFER"},
    {QK_IOC_DDR_TEST, "DDR_TEST"},           {QK_IOC_SHAREMEM_72, "SHAREMEM"},
    {QK_IOC_SHAREMEM_56, "SHAREMEM"},
};
} // namespace

const std::atomic<uint32_t>& qktools_request_in_flight() noexcept
{
    // This is the calling thread's own slot. The worker must fetch the reference and pass it to
    // the watcher; a watcher calling this itself would see only its own requests.
    return t_nInFlight;
}

std::string qktools_request_text(uint32_t nRequest)
{
    // The longest text, 0xFFFFFFFF, needs 11 bytes with its terminator.
    char acNumber[16];
    std::snprintf(acNumber, sizeof acNumber, "0x%X", static_cast<unsigned>(nRequest));
    for (const T_REQUEST_NAME& st : kastRequestNames)
        if (st.nRequest == nRequest)
            return std::string(st.pcName) + " " + acNumber;
    return acNumber;
}

std::string qktools_no_card_hint()
{
    // Only the variable's presence counts, so one set to an empty text also suppresses the hint.
    if (std::getenv("QKTOOLS_SIM"))
        return {};
    return std::string("no card answered through ") + QK_NODE_PATH +
           " (the cards' driver node); without a card, set QKTOOLS_SIM=DIR to a simulated host made with qksim "
           "(qksim create DIR)";
}

int qktools_open()
{
    // Asked before opening so that a missing node gets its own result: ENOENT returns -2, while a
    // node that exists but will not open returns -1.
    struct stat stStat;
    if (CSysPort::Stat(QK_NODE_PATH, &stStat) != 0)
    {
        // Saved at once, since the calls made for the log line may change errno.
        const int nErr = errno;
        LOG_PRINT(ERROR, "stat error [%s] -errno= %d pid= %d \n", QK_NODE_PATH, -nErr,
                  static_cast<int>(::getpid()));
        return -nErr;
    }
    const int nFd = CSysPort::Open(QK_NODE_PATH, O_RDWR);
    if (nFd < 0)
    {
        const int nErr = errno;
        LOG_PRINT(ERROR, " can not open %s. fd= %lld. -errno= %d pid= %d \n", QK_NODE_PATH,
                  static_cast<long long>(nFd), -nErr, static_cast<int>(::getpid()));
        // The plain -1 of the open is returned; its errno appears only in the log line above.
        return nFd;
    }
    LOG_PRINT(DEBUG, "qktools_open %s successfully. fd= %lld  pid= %d \n", QK_NODE_PATH,
              static_cast<long long>(nFd), static_cast<int>(::getpid()));
    return nFd;
}

int qktools_close(int nFd)
{
    CSysPort::Close(nFd);
    const int nErr = errno;
    LOG_PRINT(DEBUG, "close fd= %lld. -errno=%d \n", static_cast<long long>(nFd), -nErr);
    return 0;
}

int detail::RequestUntyped(int nFd, uint32_t nRequest, void* pvArg)
{
    if (nFd < 0)
        return -1;
    // The scope ends the in-flight note as soon as the driver returns, so time spent logging is
    // not reported as a hanging request.
    int nRet = -1;
    {
        const CInFlight oInFlight(nRequest);
        nRet = CSysPort::Ioctl(nFd, nRequest, pvArg);
    }
    // Only -1 marks a failed call. Any other value, negative ones included, is the driver's own
    // answer and passes through unchanged.
    if (nRet != -1)
        return nRet;
    const int nErr = errno;   // before logging can clobber it
    LOG_PRINT(ERROR, "ioctl fail. cmd=0x%x fd=%d ret=%d -errno=%d (function return) pid=%d\n", nRequest,
              nFd, nRet, -nErr, static_cast<int>(::getpid()));
    errno = 0;   // callers read the result, not errno
    // EPERM is 1, so a request refused for lack of permission returns -1, the same value as a
    // negative descriptor; the ERROR line is written only for the former.
    return -nErr;
}

int qktools_ioctl(int nFd, uint32_t nRequest, void* pvArg)
{
    return detail::RequestUntyped(nFd, nRequest, pvArg);
}

int qktools_ioctl2(int nFd, uint32_t nRequest, void* pvArg)
{
    return detail::RequestUntyped(nFd, nRequest, pvArg);
}

long qktools_read(int nFd, void* pvBuf, size_t nSize)
{
    if (nSize == 0 || !pvBuf || nFd < 0)
        return -1;
    const long nRet = CSysPort::Read(nFd, pvBuf, nSize);
    LogHexDump(DEBUG, __FILE__, __LINE__, "qktools_read", pvBuf, static_cast<int>(nSize));
    return nRet;
}

long qktools_write(int nFd, const void* pvData, size_t nLen)
{
    if (nLen == 0 || !pvData || nFd < 0)
        return -1;
    // Dumped before the write, so the log shows the data even when the driver refuses it or never
    // returns.
    LogHexDump(DEBUG, __FILE__, __LINE__, "qktools_write", pvData, static_cast<int>(nLen));
    return CSysPort::Write(nFd, pvData, nLen);
}

long qktools_read_device(void* pvBuf, size_t nSize)
{
    long nRet = -1;
    {
        CNodeFd oFd;
        if (oFd.IsOpen())
        {
            nRet = qktools_read(oFd.Get(), pvBuf, nSize);
            if (nRet >= 0)
                LogHexDump(DEBUG, __FILE__, __LINE__, "qktools_read", pvBuf, static_cast<int>(nSize));
            else
            {
                // Narrows every negative result to the single failure value callers test for.
                nRet = -1;
                LOG_PRINT(DEBUG, "read failed ret=%ld\n", nRet);
            }
        }
    }
    LOG_PRINT(DEBUG, "ret=%d\n", static_cast<int>(nRet));
    return nRet;
}

long qktools_write_device(const void* pvData, size_t nLen)
{
    long nRet = -1;
    {
        CNodeFd oFd;
        if (oFd.IsOpen())
        {
            nRet = qktools_write(oFd.Get(), pvData, nLen);
            if (nRet < 0)
            {
                nRet = -1;
                LOG_PRINT(DEBUG, "write failed ret=%ld\n", nRet);
            }
        }
    }
    LOG_PRINT(DEBUG, "ret=%d\n", static_cast<int>(nRet));
    return nRet;
}

uint32_t qktools_get_core_id(uint32_t nIndex, int nKind)
{
    // Any kind other than 1 uses the first table. Index 16 gives 704 there but 0xFF for kind 1,
    // whose last index is 15; 0xFF occurs in neither table, so it cannot be mistaken for an id.
    if (nKind == 1)
        return nIndex < std::size(kanCoreIdKind1) ? kanCoreIdKind1[nIndex] : 0xFF;
    return nIndex < std::size(kanCoreIdKind0) ? kanCoreIdKind0[nIndex] : 0xFF;
}

bool qktools_is_board_pci_id(uint32_t nId)
{
    for (const uint32_t n : kanBoardPciIds)
        if (n == nId)
            return true;
    return false;
}

bool qktools_board_flag_mismatch(uint32_t nId, int nFlag)
{
    // A listed id calls for flag 1 and any other id for flag 0. So 0x0200F1A5 with flag 0 is a
    // mismatch, and a flag of 2 is a mismatch for every id.
    return qktools_is_board_pci_id(nId) ? nFlag != 1 : nFlag != 0;
}

bool qktools_match_type_flag(int nType, int nSub, int nFlag)
{
    // Only the pairs 1/5 and 3/0 match, and only with flag 1: type 1 with sub 0 fails, as does
    // type 3 with sub 5.
    return nFlag == 1 && ((nType == 1 && nSub == 5) || (nType == 3 && nSub == 0));
}

const char* qktools_eeprom_path()
{
    // A fixed sysfs path, tied to the device at address 0x52 on I2C bus 7; a board that numbers
    // its buses differently has no such file. The text is a literal, so callers must not free it.
    return "/sys/devices/platform/fec90000.i2c/i2c-7/7-0052/eeprom";
}

} // namespace qktools
