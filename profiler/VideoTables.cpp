// The physical-function channel tables of `video`, the printers they share with the VF tables, and
// the debug dump of raw records.

#include "VideoTables.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "VideoMonitor.h"
#include "VideoViews.h"
#include "device/Device.h"
#include "driver/RuntimeGetters.h"
#include "log/ByteDump.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;
namespace at = qktools::video_at;

namespace {

std::string Dashes(size_t n)
{
    return std::string(n, '-');
}

} // namespace

const T_VIDEO_TABLE& VideoBasicTable()
{
    static const T_VIDEO_TABLE t{Dashes(59) + "BASIC PARAM" + Dashes(59), Dashes(66) + "BASIC PARAM" + Dashes(67),
                                 "shared mem data: [channel=%d]\n", QK_VIDEO_ENCODER, at::BasicInfo,
                                 {{"Width", 14, at::Width, 14},
                                  {"Height", 14, at::Height, 14},
                                  {"EncType", 14, at::EncType, 14},
                                  {"Profile", 14, at::Profile, 14},
                                  {"Level", 14, at::Level, 14},
                                  {"TargetFR(fps)", 16, at::TargetFR, 14},
                                  {"TargetBR(kbps)", 16, at::TargetBR, 14}}};
    return t;
}

const T_VIDEO_TABLE& VideoEncodeTable()
{
    static const T_VIDEO_TABLE t{Dashes(62) + "ENCODE STATS" + Dashes(63), Dashes(69) + "ENCODE STATS" + Dashes(71),
                                 "share mem data: [channel=%d]\n", QK_VIDEO_ENCODER, at::EncodeInfo,
                                 {{"FR(fps)", 12, at::EncFR, 12},
                                  {"BR(kbps)", 12, at::EncBR, 12},
                                  {"AvgBR(kbps)", 12, at::EncAvgBR, 12},
                                  {"IDR", 12, at::EncIDR, 12},
                                  {"UserIDR", 12, at::EncUserIDR, 12},
                                  {"InFrame", 12, at::EncInFrame, 12},
                                  {"OutFrame", 12, at::EncOutFrame, 12},
                                  {"AvgCost", 12, at::EncAvgCost, 12},
                                  {"MaxCost", 12, at::EncMaxCost, 12}}};
    return t;
}

const T_VIDEO_TABLE& VideoDecodeTable()
{
    static const T_VIDEO_TABLE t{Dashes(71) + "DECODE STATS" + Dashes(72), Dashes(78) + "DECODE STATS" + Dashes(80),
                                 "share mem data: [channel=%d]\n", QK_VIDEO_DECODER, at::DecodeInfo,
                                 {{"DecType", 14, at::DecType, 14},
                                  {"FrameRate", 14, at::FrameRate, 14},
                                  {"DecWidth", 14, at::DecWidth, 14},
                                  {"DecHeight", 14, at::DecHeight, 14},
                                  {"DecInputCnt", 14, at::DecInputCnt, 14},
                                  {"DecOutputCnt", 14, at::DecOutputCnt, 14},
                                  {"ErrCntBus", 14, at::ErrCntBus, 14},
                                  {"ErrCntStream", 14, at::ErrCntStream, 14},
                                  {"ErrCntTimeout", 14, at::ErrCntTimeout, 14}}};
    return t;
}

const T_VIDEO_TABLE& VideoRcTable()
{
    static const T_VIDEO_TABLE t{Dashes(66) + "RC PARAM" + Dashes(66), Dashes(73) + "RC PARAM" + Dashes(74),
                                 "share mem data: [channel=%d]\n", QK_VIDEO_ENCODER, at::RCInfo,
                                 {{"RcMode", 10, at::RcMode, 10},
                                  {"IMinQP", 10, at::IMinQP, 10},
                                  {"IMaxQP", 10, at::IMaxQP, 10},
                                  {"PBMinQP", 10, at::PBMinQP, 10},
                                  {"PBMaxQP", 10, at::PBMaxQP, 10},
                                  {"InitQp", 10, at::InitQp, 10},
                                  {"BRWindow", 10, at::BRWindow, 10},
                                  {"MaxBR(kbps)", 14, at::MaxBR, 14},
                                  {"TargetBR(kbps)", 16, at::RcTargetBR, 16},
                                  {"StatTime", 10, at::StatTime, 10}}};
    return t;
}

void PrintVideoHeader(const T_VIDEO_TABLE& t, const char* pcWord, bool bVf)
{
    std::printf("%s\n", (bVf ? t.strVfTitle : t.strTitle).c_str());
    if (!pcWord)
        return;
    std::printf("%5s %14s", "#", pcWord);
    if (bVf)
        std::printf(" %14s", "PCIe_Bus_Id");
    for (const T_VIDEO_COLUMN& c : t.vecColumns)
        std::printf(" %*s", c.nWidth, c.pcWord);
    std::printf("\n");
}

void PrintVideoRow(const T_VIDEO_TABLE& t, int nLabel, const std::string& strId, const char* pcBusId,
                   const void* pvBlock)
{
    std::printf("[%3d] %14s", nLabel, strId.c_str());
    if (pcBusId)
        std::printf(" %14s", pcBusId);
    for (const T_VIDEO_COLUMN& c : t.vecColumns)
        std::printf(" %*d", pcBusId ? c.nVfWidth : c.nWidth, VideoField(pvBlock, c.nAt - t.nBlockAt));
    std::printf("\n");
}

std::string VideoCoreText(int32_t nCore)
{
    return nCore == -1 ? "-" : std::to_string(nCore);
}

bool VideoIdsInRange(int32_t nDev, int32_t nDie, int32_t nChn, int32_t nCore)
{
    auto In = [](int32_t n) { return n >= -1 && n <= 1024; };
    return In(nDev) && In(nDie) && In(nChn) && In(nCore);
}

namespace {

std::string ChannelIdText(int nA, int nB, int nC, const std::string& strCore)
{
    char ac[128];
    std::snprintf(ac, sizeof ac, "%d:%d:%3d:%s", nA, nB, nC, strCore.c_str());
    return ac;
}

/// The device and die numbers a row shows: the card's number as `list` shows it and -d selects, not
/// the driver's number the record carries, which differs once the cards changed or mix families.
void RowNumbers(const T_DIE_INFO& tDie, int& nA, int& nB)
{
    nA = static_cast<int>(tDie.dev);
    nB = BoardFamily(tDie.type) == EBoardFamily::KX100 ? tDie.tFuncInfo.pfn : static_cast<int>(tDie.dieid);
}

int PrintPfTable(const T_VIDEO_TABLE& t, const T_PF_VIDEO_PASS& tPass)
{
    ProfilerCase* pCase = ProfilerCase::GetInstance();
    PrintVideoHeader(t, BoardFamily(pCase->GetBoardType()) == EBoardFamily::KX100 ? "DPCC" : "DDCC", false);
    const T_VIDEO_CHANNEL_ENTRY* ptEntries = tPass.ptEntries;
    if (ProfilerApp::GetInstance()->GetOptionFlag(OPT_DEBUG))
    {
        const int nShown = ptEntries ? tPass.nCount : 0;
        std::printf(t.pcCountText, tPass.nCount);
        for (int k = 0; k < nShown; ++k)
        {
            const T_VIDEO_CHANNEL_ENTRY& e = ptEntries[k];
            PrintVideoRow(t, k + 1,
                          ChannelIdText(VideoField(&e, 16), VideoField(&e, 12), VideoField(&e, 8),
                                        std::to_string(VideoField(&e, 28))),
                          nullptr, e.entry.raw + t.nBlockAt);
        }
        std::printf("\n");
        return 0;
    }
    int nRow = 1;
    bool bSeparator = false;
    uint32_t nCurLevel = 0;
    uint64_t nCurNs = 0;
    for (const auto& pDev : pCase->m_vecDevInfo)
    {
        if (pDev->pFirstDie && (pDev->pFirstDie->nCardFlag & CARD_FLAG_QK12))
            continue;
        for (const auto& pDie : VideoDiesOf(*pDev))
        {
            qktools_current_process_info_t tCur{};
            if (qktools_get_current_process_info(static_cast<int>(pDie->dieindex), &tCur) >= 0)
            {
                nCurLevel = tCur.level;
                nCurNs = tCur.ns;
            }
            LOG_LINE(INFO, " current process info: ns=%llu level=%u", static_cast<unsigned long long>(nCurNs),
                     nCurLevel);
            int nDieRow = 1;
            bool bPrinted = false;
            const T_VIDEO_DIE_CHANNELS tDie =
                tPass.nCount > 0 && tPass.fnDie ? tPass.fnDie(*pDie) : T_VIDEO_DIE_CHANNELS{};
            for (const T_VIDEO_WALK& w : tDie.spChannels)
            {
                const uint8_t* e = tDie.pBase + w.nAt;
                const int32_t nDev = VideoField(e, 16), nDieId = VideoField(e, 12), nChn = VideoField(e, 8),
                              nCore = VideoField(e, 28), nType = VideoField(e, 36);
                if (VideoField(e, 24) == 0 || nDev != static_cast<int32_t>(pDie->abs_dev) ||
                    nDieId != static_cast<int32_t>(pDie->abs_die))
                    continue;
                if (static_cast<uint32_t>(nType) != t.nKind)
                {
                    LOG_LINE(INFO, " type not match and continue(type=%d, expect:%d)", nType, static_cast<int>(t.nKind));
                    continue;
                }
                if (!VideoIdsInRange(nDev, nDieId, nChn, nCore))
                {
                    LOG_LINE(ERROR, " deviceid/dieid/channel/core value error %d:%d:%d:%d", nDev, nDieId, nChn, nCore);
                    continue;
                }
                const uint64_t nNs = w.nNs;
                const uint32_t nLevel = w.nLevel;
                if (!(nNs == 0 || nCurLevel == 0 || (nLevel == nCurLevel && nNs == nCurNs)))
                {
                    LOG_LINE(INFO, " PID ns/level not match and continue(ns=%llu, curr_ns:%llu)/(level=%d, curr_level:%d)",
                             static_cast<unsigned long long>(nNs), static_cast<unsigned long long>(nCurNs),
                             static_cast<int>(nLevel), static_cast<int>(nCurLevel));
                    continue;
                }
                if (bSeparator && BoardFamily(pDie->type) == EBoardFamily::KW100)
                    PrintVideoHeader(t, nullptr, false);
                const int nLabel = BoardFamily(pDie->type) == EBoardFamily::KX100 ? nRow : nDieRow;
                int nA = 0, nB = 0;
                RowNumbers(*pDie, nA, nB);
                PrintVideoRow(t, nLabel, ChannelIdText(nA, nB, nChn == -1 ? nLabel : nChn, VideoCoreText(nCore)),
                              nullptr, e + t.nBlockAt);
                ++nRow;
                ++nDieRow;
                bSeparator = false;
                bPrinted = true;
            }
            if (bPrinted)
                bSeparator = true;
        }
    }
    std::printf("\n\n\n");
    return 0;
}

} // namespace

std::span<const std::shared_ptr<T_DIE_INFO>> VideoDiesOf(const T_DEV_INFO& tDev)
{
    std::span<const std::shared_ptr<T_DIE_INFO>> sp(tDev.vecDie);
    return BoardFamily(tDev.type) == EBoardFamily::KX100 ? sp.first(std::min<size_t>(sp.size(), 1)) : sp;
}

int PrintPfBasicTable(const T_PF_VIDEO_PASS& tPass)
{
    return PrintPfTable(VideoBasicTable(), tPass);
}

int PrintPfEncodeTable(const T_PF_VIDEO_PASS& tPass)
{
    return PrintPfTable(VideoEncodeTable(), tPass);
}

int PrintPfDecodeTable(const T_PF_VIDEO_PASS& tPass)
{
    return PrintPfTable(VideoDecodeTable(), tPass);
}

int PrintPfRcTable(const T_PF_VIDEO_PASS& tPass)
{
    return PrintPfTable(VideoRcTable(), tPass);
}

void ShowPfVideo(const T_PF_VIDEO_PASS& tPass, uint32_t nArgument)
{
    const char* pcTitle = nArgument == 2 ? "VDEC" : nArgument == 5 ? "VENC/VDEC" : "VENC";
    if (tPass.nCount > 0)
    {
        std::printf("[%s] Version: [qk_venc_v%d.%03d ], Profiler Version: [%s], Build Time[%s, %s]\n", pcTitle, 0,
                    tPass.nFwVersion, "3.3.1", __DATE__, __TIME__);
        std::printf("\n");
    }
    LOG_LINE(INFO, " video data version = %d", tPass.nVersion);
    switch (nArgument)
    {
    case 0:
        PrintPfBasicTable(tPass);
        break;
    case 1:
        PrintPfEncodeTable(tPass);
        break;
    case 2:
        PrintPfDecodeTable(tPass);
        break;
    case 3:
        PrintPfRcTable(tPass);
        break;
    case 4:
        PrintPfBasicTable(tPass);
        PrintPfEncodeTable(tPass);
        PrintPfDecodeTable(tPass);
        PrintPfRcTable(tPass);
        break;
    case 5:
        PrintPfVideoUtilization();
        break;
    default:
        std::printf("[ERROR]: Unknown Video command argument[%d]\n", static_cast<int>(nArgument));
        break;
    }
}

int DumpVideoEntry(int nId, const void* pvEntry, int nKind)
{
    if (!pvEntry)
        return 0;
    const auto* p = static_cast<const uint8_t*>(pvEntry);
    char acTitle[256];
    if (nKind == 0)
    {
        std::snprintf(acTitle, sizeof acTitle, "==id:%03d [header] HeaderInfo:", nId);
        PrintWordDump(acTitle, p, static_cast<int>(video_at::HeaderDumpLen));
        return 0;
    }
    if (nKind != 1)
        return 0;
    const char* pcType = VideoField(p, 24) == 0 ? "null" : VideoField(p, 36) != 0 ? "decode" : "encode";
    const struct
    {
        const char* pcName;
        uint32_t nAt, nLen;
    } aBlocks[] = {{"ChannelInfo", at::ChannelInfo, 40},
                   {"BasicInfo", at::BasicInfo, 164},
                   {"EncodeInfo", at::EncodeInfo, 124},
                   {"DecodeInfo", at::DecodeInfo, 132},
                   {"RCInfo", at::RCInfo, 136}};
    for (const auto& b : aBlocks)
    {
        std::snprintf(acTitle, sizeof acTitle, "==id:%03d [data][%s] %s:", nId, pcType, b.pcName);
        PrintWordDump(acTitle, p + b.nAt, static_cast<int>(b.nLen));
    }
    return 0;
}
