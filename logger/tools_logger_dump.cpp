#include "tools_logger_dump.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "driver/FieldText.h"
#include "driver/MemoryRecords.h"
#include "log/Aes.h"
#include "log/FileUtil.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "log/TextUtil.h"
#include "logger_log.h"
#include "packet/task_cipher_key.h"
#include "tools_logger.h"

namespace {

using qktools::EBoardFamily;

constexpr uint32_t knAesBlock = 16;

template <size_t N>
constexpr std::array<T_DUMP_MAP_ROW, N> MakeDumpMap(EBoardFamily eFamily, const std::array<std::string_view, N>& aNames)
{
    static_assert(N <= qktools::QK_LOG_MAX_CORES);
    std::array<T_DUMP_MAP_ROW, N> aRows{};
    for (size_t r = 0; r < N; ++r)
    {
        for (size_t i = 0; i < aNames[r].size() && i + 1 < LOG_DUMP_MCU_NAME_LEN; ++i)
            aRows[r].szName[i] = aNames[r][i];
        aRows[r].ulAddr = qktools::LogRingAddr(qktools::LogRingFamily(eFamily), static_cast<uint32_t>(r));
    }
    return aRows;
}

constexpr auto kaKW100DumpMap = MakeDumpMap<qktools::QK_LOG_KW100_CORES>(
    EBoardFamily::KW100,
    {"SMCU",  "CMCU",  "LMCU0",  "LMCU1",  "LMCU2",  "LMCU3",  "LMCU4",  "LMCU5",  "LMCU6",  "LMCU7",
     "ODSP0", "ODSP1", "ODSP2",  "ODSP3",  "ODSP4",  "ODSP5",  "ODSP6",  "ODSP7",  "VDMCU0", "VDMCU1",
     "VDMCU2", "VEMCU0", "VEMCU1", "VEMCU2", "VEMCU3", "VDSP0", "VDSP1", "VDSP2", "VDSP3"});

constexpr auto kaKX100DumpMap = MakeDumpMap<qktools::QK_LOG_KX100_CORES>(
    EBoardFamily::KX100, {"SMCU", "CMCU", "OMCU0", "OMCU1", "GMCU0", "GMCU1", "GMCU2", "GMCU3", "VEMCU0", "VEMCU1",
                       "VEMCU2", "VEMCU3", "ODSP0", "ODSP1", "VDSP0", "VDSP1", "PMCU"});

static_assert(kaKW100DumpMap[1].ulAddr == 0x812400000ULL && kaKW100DumpMap[28].ulAddr == 0x813F00000ULL);
static_assert(kaKX100DumpMap[3].ulAddr == 0x1032300000ULL && kaKX100DumpMap[16].ulAddr == 0x1033000000ULL);
static_assert(std::string_view(kaKW100DumpMap[28].szName) == "VDSP3" && std::string_view(kaKX100DumpMap[16].szName) == "PMCU");

std::unique_ptr<uint8_t[]> ZeroedBuffer(size_t nLen)
{
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[nLen]());
}

/// The device that the user's device number names: the package table's card of that number,
/// else a KW100-family device with that device id. The die records carry the same number.
std::shared_ptr<qktools::CDevice> FindDumpDevice(const int32_t* pnKey)
{
    qktools::CDeviceFileManage* pMgr = qktools::CDeviceFileManage::GetInstance();
    const uint32_t nNumber = (static_cast<uint32_t>(*pnKey) >> 8) & 0xFFFF;
    std::shared_ptr<qktools::CDevice> pDevice;
    {
        std::lock_guard<std::mutex> lk(pMgr->m_tMutex);
        for (const qktools::T_AIC_INFO& tCard : pMgr->m_tAicTable.aic_info)
            if (tCard.aic_id == nNumber && tCard.device)
                pDevice = tCard.device;
    }
    if (pDevice)
        return pDevice;
    pDevice = pMgr->GetDeviceByDeviceId(static_cast<int>(nNumber));
    if (!pDevice || qktools::FamilyOf(pDevice->m_tDeviceInfo) == EBoardFamily::KX100)
    {
        std::printf("The device %d not found \n", static_cast<int>(nNumber));
        return {};
    }
    return pDevice;
}

/// The die's family by its device, else as the record was made.
EBoardFamily FamilyOfDie(const T_LOG_DIE_INFO& tDie)
{
    const auto pDevice = qktools::CDeviceFileManage::GetInstance()->GetDeviceByKey(tDie.nDevKey);
    return pDevice ? qktools::FamilyOf(pDevice->m_tDeviceInfo) : qktools::BoardFamily(tDie.nBoardType);
}

} // namespace

std::span<const T_DUMP_MAP_ROW> DumpMapOf(EBoardFamily eFamily)
{
    if (eFamily == EBoardFamily::KX100)
        return kaKX100DumpMap;
    return kaKW100DumpMap;
}

void CDdrLogDump::Clear()
{
    m_nDumpDevId = 0;
    m_nDumpDieId = 0;
    std::memset(m_szDumpMcu, 0, sizeof(m_szDumpMcu));
    std::memset(m_szDumpFile, 0, sizeof(m_szDumpFile));
    m_bDump = false;
}

int CDdrLogDump::SetDumpFile(const char* pcMcu, const char* pcFile, int32_t nDevice, int32_t nDie)
{
    Clear();
    if (!pcMcu || !*pcMcu)
        return 0;
    qktools::SetFieldCText(m_szDumpMcu, pcMcu);
    if (pcFile && *pcFile)
        qktools::SetFieldCText(m_szDumpFile, pcFile);
    else
        std::snprintf(m_szDumpFile, sizeof(m_szDumpFile), "log_dev_%d_die_%d_%s.bin", nDevice, nDie, m_szDumpMcu);
    m_nDumpDieId = static_cast<uint32_t>(nDie);
    m_nDumpDevId = static_cast<uint32_t>(nDevice);
    m_bDump = true;
    return 0;
}

int CDdrLogDump::QueryAddrFormMap(std::span<const T_LOG_DIE_INFO* const> spanDies, int32_t* pnKey, const char* pcMcu,
                                  uint64_t* pulAddr, int32_t* pnRow, uint32_t* pnSize)
{
    if (!pnKey || !pulAddr || !pnRow || !pnSize)
        return LOG_DUMP_NOT_FOUND;
    *pnSize = qktools::QK_LOG_RING_1M;
    if (!FindDumpDevice(pnKey))
        return LOG_DUMP_NOT_FOUND;

    const int32_t nDevId = (*pnKey >> 8) & 0xFFFF;
    const int32_t nDieId = *pnKey & 0xFF;
    const T_LOG_DIE_INFO* ptDie = nullptr;
    for (const T_LOG_DIE_INFO* pt : spanDies)
        if (pt && pt->nDevId == nDevId && pt->nDieId == nDieId)
        {
            ptDie = pt;
            break;
        }
    if (!ptDie)
    {
        std::puts("The device not found ");
        return LOG_DUMP_NOT_FOUND;
    }
    LOGGER_LOG(qktools::TRACE, " the device is find. ");
    *pnKey = ptDie->nDieIndex;

    const EBoardFamily eFamily = FamilyOfDie(*ptDie);
    LOG_PRINT(qktools::DEBUG, "board_type=%d\n", static_cast<int>(eFamily));
    const std::span<const T_DUMP_MAP_ROW> spanMap = DumpMapOf(eFamily);
    const std::string strMcu = pcMcu ? pcMcu : "";
    size_t nRow = 0;
    while (nRow < spanMap.size() && !qktools::StrEqualNoCase(strMcu, spanMap[nRow].szName))
        ++nRow;
    *pnRow = static_cast<int32_t>(nRow);
    if (nRow == spanMap.size())
    {
        std::puts("The mcu name not found");
        // The log tree's names (lmcu_0) differ from these: say which ones this die takes.
        std::string strNames;
        for (const T_DUMP_MAP_ROW& tRow : spanMap)
            strNames += std::string(strNames.empty() ? "" : ", ") + tRow.szName;
        std::printf("mcu names of this die (any case): %s\n", strNames.c_str());
        return LOG_DUMP_NO_MCU;
    }
    *pulAddr = spanMap[nRow].ulAddr;
    LOGGER_LOG(qktools::DEBUG, " the mcuu[%s] is find addr = 0x%llx. ", spanMap[nRow].szName,
               static_cast<unsigned long long>(*pulAddr));

    // The driver is told the longest block of any family, so the buffer holds that many bytes.
    uint8_t aucStatus[qktools::QK_LOG_STATUS_LENGTH] = {};
    const int nRet = qktools::qktools_get_log_status(aucStatus, static_cast<uint32_t>(*pnKey));
    if (nRet < 0)
    {
        // Rings are 512 KiB or 1 MiB: a guessed size would dump the next ring's bytes as this one's.
        LOGGER_LOG(qktools::TRACE, " qktools_get_log_status is error nRet = %d .", nRet);
        return LOG_DUMP_NO_STATUS;
    }
    *pnSize = qktools::LogRingSize(aucStatus[qktools::LogCtrlAt(qktools::LogRingFamily(eFamily), static_cast<uint32_t>(nRow))]);
    return 0;
}

int CDdrLogDump::DumpLogFile(std::span<const T_LOG_DIE_INFO* const> spanDies, const uint8_t* pucKey) const
{
    try
    {
        // The numbers as given: one the key's bits cannot hold would name another device's or die's
        // ring under its own name (die 256 is die 0 there, device -1 device 65535).
        const int32_t nGivenDev = static_cast<int32_t>(m_nDumpDevId);
        const int32_t nGivenDie = static_cast<int32_t>(m_nDumpDieId);
        if (nGivenDev < 0 || nGivenDev > 0xFFFF || nGivenDie < 0 || nGivenDie > 0xFF)
        {
            if (nGivenDev < 0 || nGivenDev > 0xFFFF)
                std::printf("The device %d not found \n", static_cast<int>(nGivenDev));
            else
                std::puts("The device not found ");
            std::printf("mcu  : %s is not find in die(%d) dev(%d)  \n", qktools::ShownBytes(m_szDumpMcu).c_str(),
                        static_cast<int>(nGivenDie), static_cast<int>(nGivenDev));
            return LOG_DUMP_NOT_FOUND;
        }
        int32_t nKey = static_cast<int32_t>(m_nDumpDieId | (m_nDumpDevId << 8));
        uint64_t ulAddr = 0;
        int32_t nRow = 0;
        uint32_t nSize = qktools::QK_LOG_RING_1M;
        if (const int nRet = QueryAddrFormMap(spanDies, &nKey, m_szDumpMcu, &ulAddr, &nRow, &nSize); nRet != 0)
        {
            if (nRet == LOG_DUMP_NO_STATUS)
            {
                std::fprintf(stderr, "log status of die(%d) dev(%d) unreadable: the ring's size is unknown, no dump file written.\n",
                             static_cast<int>(m_nDumpDieId), static_cast<int>(m_nDumpDevId));
                return nRet;
            }
            std::printf("mcu  : %s is not find in die(%d) dev(%d)  \n", qktools::ShownBytes(m_szDumpMcu).c_str(),
                        static_cast<int>(m_nDumpDieId), static_cast<int>(m_nDumpDevId));
            return nRet;
        }

        std::puts("Dump DDR memory to file ");
        std::printf("device id            : %d\n", static_cast<int>(m_nDumpDevId));
        std::printf("die                  : %d \n", static_cast<int>(m_nDumpDieId));
        std::printf("mcu name             : %s \n", qktools::ShownBytes(m_szDumpMcu).c_str());
        std::printf("dump address         : 0x%llx \n", static_cast<unsigned long long>(ulAddr));
        std::printf("dump size            : %d Bytes\n", static_cast<int>(nSize));
        std::printf("Save log fileName    : %s \n", qktools::ShownBytes(m_szDumpFile).c_str());

        const size_t nBufLen = static_cast<size_t>(nSize) + knAesBlock;
        const std::unique_ptr<uint8_t[]> pucRead = ZeroedBuffer(nBufLen);
        if (!pucRead)
        {
            std::puts("malloc buf failed ");
            return -1;
        }
        const int nReadRet = qktools::qktools_dma_read(ulAddr, pucRead.get(), static_cast<int>(nSize),
                                                       static_cast<uint32_t>(nKey));
        if (nReadRet < 0)
        {
            // Zeros enciphered in the ring's place would read as a valid but empty dump.
            LOGGER_LOG(qktools::ERROR, " dma read of 0x%llx failed nRet = %d, no dump file written. ",
                       static_cast<unsigned long long>(ulAddr), nReadRet);
            return nReadRet;
        }

        const std::unique_ptr<uint8_t[]> pucEnc = ZeroedBuffer(nBufLen);
        if (!pucEnc)
        {
            std::puts("malloc enc buf failed ");
            return -1;
        }
        const uint32_t nEncLen = (nSize + knAesBlock - 1) / knAesBlock * knAesBlock;
        if (qktools::AesEncrypt(pucKey, knAesBlock, pucRead.get(), pucEnc.get(), static_cast<int>(nEncLen)) != 0)
        {
            LOGGER_LOG(qktools::ERROR, " Encoder buffer failed.%d\n", static_cast<int>(nSize));
            return -1;
        }
        LOGGER_LOG(qktools::DEBUG, " Encoder buffer length %d\n", static_cast<int>(nSize));
        // Often run as root in a shared directory: a link planted under the name must not choose
        // the file that is overwritten, and a full disk must not leave a cut dump behind.
        const int nWrite = qktools::WriteFileWhole(m_szDumpFile, pucEnc.get(), nSize);
        if (nWrite != 0)
        {
            // The stdout lines are the tool's own; the cause goes where errors are kept.
            const int nErr = errno;
            if (nWrite == qktools::WRITE_WHOLE_NOT_CREATED)
            {
                LOGGER_LOG(qktools::ERROR, "  open file failed. ");
                std::printf("log fileName    : %s open  failed.\n", qktools::ShownBytes(m_szDumpFile).c_str());
            }
            else
            {
                std::printf("log fileName    : %s write data failed.\n", qktools::ShownBytes(m_szDumpFile).c_str());
            }
            std::fflush(stdout);
            std::fprintf(stderr, "[ERROR] dump file [%s] not written: %s\n", qktools::ShownBytes(m_szDumpFile).c_str(),
                         std::strerror(nErr));
            return -1;
        }
        return nReadRet;
    }
    catch (...)
    {
        // No memory, or a read that throws: the dump is not written; -1 tells the command line it failed.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

// The application's side of the dump: the request it keeps and the die list it built.

std::vector<const T_LOG_DIE_INFO*> CLoggerApp::DieRecords() const
{
    std::vector<const T_LOG_DIE_INFO*> vecDies;
    vecDies.reserve(m_vecDieInfo.size());
    for (const auto& pDie : m_vecDieInfo)
        vecDies.push_back(pDie.get());
    return vecDies;
}

int CLoggerApp::SetDumpFile(const char* pcMcu, const char* pcFile, int32_t nDevice, int32_t nDie)
{
    (void)m_oDump.SetDumpFile(pcMcu, pcFile, nDevice, nDie);
    m_bDump = m_oDump.IsSet();
    return 0;
}

int CLoggerApp::QueryAddrFormMap(int32_t* pnKey, const char* pcMcu, uint64_t* pulAddr, int32_t* pnRow, uint32_t* pnSize)
{
    try
    {
        return CDdrLogDump::QueryAddrFormMap(DieRecords(), pnKey, pcMcu, pulAddr, pnRow, pnSize);
    }
    catch (...)
    {
        // No memory for the table's lookup: -1, as for a core that is not found.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::DumpLogFile()
{
    try
    {
        return m_oDump.DumpLogFile(DieRecords(), GetLogCipherKey());
    }
    catch (...)
    {
        // No memory, or a read that throws: the dump is not written; -1 tells the command line it failed.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}
