/*
 * Reads device records through the oldest request and converts them to the current layout. The
 * reader asks for the device count, sizes one buffer for that many records, and keeps those whose
 * control node is found under /dev. Each kept record then gets its model, serial number and work
 * mode through a separate flash read of die 0. Conversion is a step of its own that fetches each
 * die's firmware versions from the driver, so it talks to the device as well as copying fields.
 */
#include "driver/DeviceInfoV1.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/CardModel.h"
#include "driver/DevInfoConvert.h"
#include "driver/DriverRequest.h"
#include "driver/FieldText.h"
#include "driver/QueryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "driver/SysPort.h"
#include "driver/TransRecords.h"
#include "log/LogManager.h"
#include "log/Owners.h"

namespace qktools {

namespace {

// Upper limit on the device count the reader accepts, whatever room the caller offers.
constexpr uint32_t kV1WorkRecords = 2048;
// Covers the furthest field used below, which starts at byte 92 and ends at 107.
constexpr uint32_t kSpiInventorySize = 112;

bool AllFF(const uint8_t* pb, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (pb[i] != 0xFF)
            return false;
    return true;
}

void SetNa(qktools_v1_dev_info_t& tRec, bool bMode)
{
    OverlayFieldText(tRec.card_type, "N/A");
    OverlayFieldText(tRec.unid, "N/A");
    if (bMode)
        OverlayFieldText(tRec.bbox_mode, "N/A");
}

/// Card model, serial number and work mode from die 0's flash inventory; a failed read gives
/// "N/A" texts and does not fail the reader.
void TakeSpiInventory(qktools_v1_dev_info_t& tRec, int i)
{
    uint8_t abSpi[kSpiInventorySize] = {};
    // die_info[0] is read without a check here; the caller has already refused records with
    // die_num 0.
    const uint32_t nDieIndex = tRec.die_info[0].die_index;
    const int nRet = qktools_smi_fetch_buf_once(nDieIndex, 0, abSpi, kSpiInventorySize, 4);
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "can not read spi. ret=%d\n", nRet);
        SetNa(tRec, true);
    }
    else
    {
        // One byte longer than the four copied, so the version is terminated for the log even if
        // the flash holds no zero there.
        char acVersion[5] = {};
        std::memcpy(acVersion, abSpi, 4);
        LOG_PRINT(INFO, "file_version: %s\n", acVersion);
        // Comparing three bytes includes the terminator: "V2" matches, while "V20" falls through
        // to the unknown case. The version decides the offsets that follow.
        if (std::memcmp(abSpi, "V2", 3) == 0)
        {
            std::memcpy(tRec.card_type, abSpi + 4, 16);
            if (AllFF(abSpi + 60, 16))
                OverlayFieldText(tRec.unid, "N/A");
            else
                std::memcpy(tRec.unid, abSpi + 60, 16);
            // The codes are needed just for the mode lookup and are not stored in the record. The
            // 17th byte stays zero and terminates them.
            char acCodes[17] = {};
            std::memcpy(acCodes, abSpi + 92, 16);
            const std::string strCard = FieldText(tRec.card_type);
            const uint32_t nDieNum = tRec.die_num;
            const char* pcMode = GetCardWorkMode(static_cast<int>(nDieNum), acCodes, strCard.c_str());
            if (pcMode && *pcMode)
                OverlayFieldText(tRec.bbox_mode, pcMode);
        }
        else if (std::memcmp(abSpi, "V1", 3) == 0)
        {
            // This version has a shorter model of 8 bytes and its serial number at 52 instead of
            // 60. No board codes are read from it, so the mode cannot be looked up and becomes
            // "N/A".
            std::memcpy(tRec.card_type, abSpi + 4, 8);
            if (AllFF(abSpi + 52, 16))
                OverlayFieldText(tRec.unid, "N/A");
            else
                std::memcpy(tRec.unid, abSpi + 52, 16);
            OverlayFieldText(tRec.bbox_mode, "N/A");
        }
        else
        {
            LOG_PRINT(INFO, "unknown file_version: %s\n", acVersion);
            SetNa(tRec, true);
        }
    }
    LOG_PRINT(INFO, "dev[%d] card_type = %s\n", i, FieldText(tRec.card_type).c_str());
    LOG_PRINT(INFO, "dev[%d] unid(S/N) = %s\n", i, FieldText(tRec.unid).c_str());
    LOG_PRINT(INFO, "dev[%d] bbox_mode = %s\n", i, FieldText(tRec.bbox_mode).c_str());
}

// Returns before formatting anything when DEBUG is off. For each of the four bars only entry 0 is
// logged.
void DumpV1Record(int i, const qktools_v1_dev_info_t& tRec)
{
    if (!LogPasses(DEBUG))
        return;
    const uint32_t nDevId = tRec.dev_id, nDieNum = tRec.die_num;
    const auto fnNode = [i](const char* pcLabel, const node_base_info& tNode) {
        const uint32_t nMajorMin = tNode.majormin;
        LOG_PRINT(DEBUG, "dev[%d] %s %s %x\n", i, pcLabel, FieldText(tNode.name).c_str(), nMajorMin);
    };
    fnNode("node_kchar", tRec.node_kchar);
    fnNode("node_tools", tRec.node_tools);
    fnNode("node_ctrl", tRec.node_ctrl);
    fnNode("node_version", tRec.node_version);
    LOG_PRINT(DEBUG, "dev[%d] dev_id %d unid %s pcie_slot %s\n", i, nDevId, FieldText(tRec.unid).c_str(),
              FieldText(tRec.pcie_slot).c_str());
    for (int b = 0; b < 4; ++b)
    {
        const unsigned long long nBegin = tRec.bar_address[b][0].begin, nEnd = tRec.bar_address[b][0].end;
        LOG_PRINT(DEBUG, "dev[%d] bar%d 0x%llx 0x%llx\n", i, b, nBegin, nEnd);
    }
    for (uint32_t d = 0; d < BoundedDieNum(nDieNum); ++d)
    {
        const uint32_t nDieIndex = tRec.die_info[d].die_index;
        LOG_PRINT(DEBUG, "dev[%d] die%u die_index 0x%x bbox_type %s\n", i, d, nDieIndex,
                  FieldText(tRec.die_info[d].bbox_type).c_str());
    }
}

} // namespace

// Returns 0 on success, with the number of records in *pnCount, unlike the newer list function
// that returns the count. ptRecords needs room for nMax records.
int qktools_v1_get_dev_info(qktools_v1_dev_info_t* ptRecords, int* pnCount, int nMax)
{
    MallocPtr<uint8_t> pWork(
        static_cast<uint8_t*>(std::calloc(kV1WorkRecords, QK_V1_DEV_INFO_SIZE)));
    if (!pWork)
    {
        LOG_PRINT(DEBUG, "dev_info_all is null  \n");
        return -1;
    }
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    // The count has to come first because the buffer for the record request is sized from it.
    T_DEVICE_COUNT stCount{};
    int nRet = RequestChecked(oFd.Get(), QK_IOC_DEVICE_NUMBER, stCount);
    if (nRet < 0)
    {
        LOG_PRINT(DEBUG, "can not get device number, ret=%d\n", nRet);
        return nRet;
    }
    const uint32_t nDevCnt = stCount.count;
    LOG_PRINT(INFO, "dev_cnt is %d\n", nDevCnt);
    LOG_PRINT(DEBUG, "%s: line %d, dev_cnt %d\n", __func__, __LINE__, nDevCnt);
    // The work area holds 2,048 records: a larger count is refused like one above max.
    if (nMax < 0 || nDevCnt > static_cast<uint32_t>(nMax) || nDevCnt > kV1WorkRecords)
        return -12;
    LOG_PRINT(DEBUG, "%s: line %d, dev_cnt %d, sizeof( qktools_v1_dev_info_t ) %zu, sizeof( qktools_ioctl_arg_header_t %zu\n",
              __func__, __LINE__, nDevCnt, size_t{QK_V1_DEV_INFO_SIZE}, size_t{QK_V1_ARG_HEADER_SIZE});
    // A header followed by the records, all in one block, so the request is passed as a byte span
    // instead of a fixed type.
    const size_t nBufLen = QK_V1_ARG_HEADER_SIZE + size_t{nDevCnt} * QK_V1_DEV_INFO_SIZE;
    MallocPtr<uint8_t> pBuf(static_cast<uint8_t*>(std::calloc(1, nBufLen)));
    if (!pBuf)
    {
        LOG_PRINT(DEBUG, "buf is null  \n");
        return -12;
    }
    nRet = RequestChecked(oFd.Get(), QK_IOC_V1_DEV_INFO, std::span<uint8_t>(pBuf.get(), nBufLen));
    if (nRet < 0)
    {
        LOG_PRINT(DEBUG, "can not get device number, ret=%d\n", nRet);
        return nRet;
    }
    // Brings the records, without the header before them, to the start of the work area, where
    // they can be indexed as an array.
    std::memcpy(pWork.get(), pBuf.get() + QK_V1_RECORDS_AT, size_t{nDevCnt} * QK_V1_DEV_INFO_SIZE);
    const auto* ptWork = reinterpret_cast<const qktools_v1_dev_info_t*>(pWork.get());

    // The node list drives the search, so kept records come out in the order the nodes are listed,
    // not in the driver's order.
    std::vector<std::string> vNames;
    CSysPort::ListDevNodes(vNames);
    int nSeen = 0;
    for (const std::string& strName : vNames)
    {
        const std::string strPath = "/dev/" + strName;
        struct stat st{};
        // A node that cannot be examined costs only its own card; the search goes on with the next
        // name.
        if (CSysPort::Stat(strPath.c_str(), &st) != 0)
        {
            LOG_PRINT(WARN, "stat warn [%s]", strPath.c_str());
            continue;
        }
        const uint32_t nMajor = major(st.st_rdev);
        LOG_PRINT(DEBUG, "%s: line %d, major %d, NODE_CTL_MAJOR_VERSION %d node name %s\n", __func__, __LINE__, nMajor,
                  NODE_CTL_MAJOR_VERSION, strName.c_str());
        // Nodes with another major number are passed over before any name is compared.
        if (nMajor != NODE_CTL_MAJOR_VERSION)
            continue;
        // Stops at nMax even if more records match, which keeps nSeen inside the caller's array.
        for (uint32_t i = 0; i < nDevCnt && nSeen < nMax; ++i)
            if (FieldText(ptWork[i].node_ctrl.name) == strName)
                std::memcpy(&ptRecords[nSeen++], &ptWork[i], sizeof ptWork[i]);
    }
    LOG_PRINT(INFO, "dev_cnt_seen is %d\n", nSeen);
    *pnCount = nSeen;

    // *pnCount is already set when this loop starts, so after a -1 from here it is not zero; the
    // result must be looked at first.
    for (int i = 0; i < nSeen; ++i)
    {
        const uint32_t nDieNum = ptRecords[i].die_num;
        // One record with a die count outside 1 to QK_MAX_DIE ends the whole call, where the newer
        // path cuts the count or drops a single record.
        if (nDieNum < 1 || nDieNum > QK_MAX_DIE)
        {
            LOG_PRINT(ERROR, "die_num = %u,error,please check pcie version.\n", nDieNum);
            return -1;
        }
        TakeSpiInventory(ptRecords[i], i);
    }
    LogHexDump(TRACE, __func__, __LINE__, "dev_info", ptRecords, static_cast<int>(nSeen * QK_V1_DEV_INFO_SIZE));
    for (int i = 0; i < nSeen; ++i)
        DumpV1Record(i, ptRecords[i]);
    return 0;
}

// ConvertOlderRecord takes the function below to fill in a die's firmware versions, which the
// older record does not supply.
int qktools_trans_devinfo_fw(qktools_dev_info_t* ptDst, const qktools_v1_dev_info_t* ptSrc)
{
    ConvertOlderRecord(*ptDst, *ptSrc, [](qktools_die_info_t& tDie, const qktools_v1_die_info_t& tSrcDie) {
        // The versions arrive in a 4,096-byte buffer of which the driver fills the first 768.
        static_assert(sizeof tDie.fw_ver == 4096);
        // make_unique zeroes the buffer, so the full-size copy below puts zeros after the part the
        // driver fills.
        auto pVer = std::make_unique<uint8_t[]>(sizeof tDie.fw_ver);
        T_SMI_IOCTL_TRANS_DATA tTrans{};
        const uint32_t nDieIndex = tSrcDie.die_index;
        tTrans.die_index = nDieIndex;
        // die_index carries both numbers: the low byte is the die, the 16 bits above it the
        // device. 0x0302 gives device 3, die 2.
        tTrans.dev_id = (nDieIndex >> 8) & 0xFFFF;
        tTrans.die_id = nDieIndex & 0xFF;
        tTrans.flag = PCIE_CMD_FLAG_VERSION;
        tTrans.output_buf.buf_size = 768;
        tTrans.output_buf.buf_addr = reinterpret_cast<uintptr_t>(pVer.get());
        // A failed fetch is logged and leaves this die's fw_ver untouched; the conversion still
        // returns 0, so missing versions do not cost the card.
        if (qktools_ioctl_pcie_fetch_once(&tTrans) >= 0)
            std::memcpy(tDie.fw_ver, pVer.get(), sizeof tDie.fw_ver);
        else
            LOG_PRINT(ERROR, "Get firemware version failed.\n");
    });
    return 0;
}

int qktools_trans_devinfo_fw_all(qktools_dev_info_t* ptDst, const qktools_v1_dev_info_t* ptSrc, int nCount)
{
    return ConvertOlderRecords(ptDst, ptSrc, nCount, qktools_trans_devinfo_fw);
}

} // namespace qktools
