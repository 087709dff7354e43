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

// Describes the four channel tables and prints them for the physical functions, along with the raw
// record dump. A table ties each heading and width to a byte offset in the record, and both the
// row store and the printers work from that one description. ShowPfVideo prints the version line
// and then runs PrintPfTable for each table of the pass. That function loads one die's rows,
// filters and prints them, and releases them before loading the next die, since all dies share one
// store.
std::string Dashes(size_t n)
{
    return std::string(n, '-');
}

} // namespace

// Built on first use and alive until the process ends, so a pass can hold plain pointers to it.
// The count text is used as a printf format with one int argument, so it must keep exactly one %d.
// Of a column's two widths, the last applies to rows that carry a bus id.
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

// The only table of decoder kind: outside the debug form, encoder records store none of these
// columns and decoder records store only these.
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

// With ten columns this is the widest table; PrintPfTable's value array has room for 16. Its
// TargetBR comes from the RC block, a different field from the one under the same heading in the
// basic table.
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
    // Without a word only the title line is printed, which PrintPfTable uses as a divider between
    // dies.
    if (!pcWord)
        return;
    // Five characters match the "[%3d]" label of the rows, so headings and values start in the
    // same place.
    std::printf("%5s %14s", "#", pcWord);
    if (bVf)
        std::printf(" %14s", "PCIe_Bus_Id");
    for (const T_VIDEO_COLUMN& c : t.vecColumns)
        std::printf(" %*s", c.nWidth, c.pcWord);
    std::printf("\n");
}

// Takes a pointer to the table's own block, not to the whole record, so the block's offset is
// subtracted from each column's. Callers that already hold unpacked values use PrintVideoValues
// directly.
void PrintVideoRow(const T_VIDEO_TABLE& t, int nLabel, const std::string& strId, const char* pcBusId,
                   const void* pvBlock)
{
    std::vector<int32_t> vValues;
    for (const T_VIDEO_COLUMN& c : t.vecColumns)
        vValues.push_back(VideoField(pvBlock, c.nAt - t.nBlockAt));
    PrintVideoValues(t, nLabel, strId, pcBusId, vValues.data());
}

void PrintVideoValues(const T_VIDEO_TABLE& t, int nLabel, const std::string& strId, const char* pcBusId,
                      const int32_t* anValues)
{
    std::printf("[%3d] %14s", nLabel, strId.c_str());
    if (pcBusId)
        std::printf(" %14s", pcBusId);
    // The bus id does double duty: its presence adds a column and also selects the VF widths.
    // anValues must hold one value for each column, in column order.
    for (size_t k = 0; k < t.vecColumns.size(); ++k)
        std::printf(" %*d", pcBusId ? t.vecColumns[k].nVfWidth : t.vecColumns[k].nWidth, anValues[k]);
    std::printf("\n");
}

bool VideoStopRequested()
{
    return ProfilerApp::GetInstance()->IsStopRequested();
}

std::string VideoCoreText(int32_t nCore)
{
    return nCore == -1 ? "-" : std::to_string(nCore);
}

// Both ends are inclusive: -1 passes, as does 1024, while -2 and 1025 are refused. One bad number
// is enough to reject the row.
bool VideoIdsInRange(int32_t nDev, int32_t nDie, int32_t nChn, int32_t nCore)
{
    auto In = [](int32_t n) { return n >= -1 && n <= 1024; };
    return In(nDev) && In(nDie) && In(nChn) && In(nCore);
}

namespace {

std::string ChannelIdText(int nA, int nB, int nC, const std::string& strCore)
{
    // Device 0, die 1, channel 3 and no core give "0:1:  3:-"; the channel is padded to three
    // places.
    char ac[128];
    std::snprintf(ac, sizeof ac, "%d:%d:%3d:%s", nA, nB, nC, strCore.c_str());
    return ac;
}

/// The device and die numbers a row shows: the card's number as `list` shows it and -d selects, not
/// the driver's number the record carries, which differs once the cards changed or mix families.
void RowNumbers(const T_DIE_INFO& tDie, int& nA, int& nB)
{
    nA = static_cast<int>(tDie.dev);
    // On KX100 the second number is the physical function, on other families the die id.
    nB = BoardFamily(tDie.type) == EBoardFamily::KX100 ? tDie.tFuncInfo.pfn : static_cast<int>(tDie.dieid);
}

} // namespace

int PrintPfTable(T_VIDEO_PASS& tPass, size_t k)
{
    const T_VIDEO_TABLE& t = *tPass.vTables[k];
    ProfilerCase* pCase = ProfilerCase::GetInstance();
    if (VideoStopRequested())
        return 0;
    PrintVideoHeader(t, BoardFamily(pCase->GetBoardType()) == EBoardFamily::KX100 ? "DPCC" : "DDCC", false);
    int32_t anValues[16] = {};
    T_VIDEO_ROW_HEAD h{};
    // The debug form skips the filters below and shows the ids the record itself carries. Labels
    // run on across dies, and Row finds values for any table because Holds accepts every kind in
    // this form.
    if (tPass.bDebug)
    {
        // Every record of the pass, unfiltered, die after die.
        std::printf(t.pcCountText, tPass.nCount);
        int nLabel = 0;
        for (size_t nSlot = 0; nSlot < tPass.vSlots.size(); ++nSlot)
        {
            if (!VideoMonitor::GetInstance()->LoadPfRows(tPass, nSlot))
                return 0;
            for (const T_VIDEO_ROW& r : tPass.vSlots[nSlot].vRows)
            {
                if (VideoStopRequested())
                    return 0;
                tPass.Row(r, k, h, anValues);
                PrintVideoValues(t, ++nLabel, ChannelIdText(h.nDevId, h.nDieId, h.nChn, std::to_string(h.nCore)),
                                 nullptr, anValues);
            }
            tPass.ReleaseRows(nSlot);
        }
        std::printf("\n");
        return 0;
    }
    int nRow = 1;
    bool bSeparator = false;
    // Both stay zero until a query succeeds, and a zero level lets every row through the process
    // test below.
    uint32_t nCurLevel = 0;
    uint64_t nCurNs = 0;
    for (size_t nSlot = 0; nSlot < tPass.vSlots.size(); ++nSlot)
    {
        const T_VIDEO_SLOT& tSlot = tPass.vSlots[nSlot];
        const T_DIE_INFO& tDie = *tSlot.pDie;
        // Dies of a card whose first die has this flag are passed over before their memory is read
        // for this table.
        if (tSlot.pDev->pFirstDie && (tSlot.pDev->pFirstDie->nCardFlag & CARD_FLAG_QK12))
            continue;
        qktools_current_process_info_t tCur{};
        if (qktools_get_current_process_info(static_cast<int>(tDie.dieindex), &tCur) >= 0)
        {
            nCurLevel = tCur.level;
            nCurNs = tCur.ns;
        }
        LOG_LINE(INFO, " current process info: ns=%llu level=%u", static_cast<unsigned long long>(nCurNs), nCurLevel);
        // False means the run was stopped, so the table ends here without its closing blank lines.
        if (!VideoMonitor::GetInstance()->LoadPfRows(tPass, nSlot))
            return 0;
        int nDieRow = 1;
        bool bPrinted = false;
        // The rows are those of every die's read that name this die, in the entry order.
        for (const T_VIDEO_ROW& r : tSlot.vRows)
        {
            if (VideoStopRequested())
                return 0;
            // A record of the other kind has no values for this table. Its head has been read all
            // the same, which is why the type can be logged.
            if (!tPass.Row(r, k, h, anValues))
            {
                LOG_LINE(INFO, " type not match and continue(type=%d, expect:%d)", h.nType, static_cast<int>(t.nKind));
                continue;
            }
            if (!VideoIdsInRange(h.nDevId, h.nDieId, h.nChn, h.nCore))
            {
                LOG_LINE(ERROR, " deviceid/dieid/channel/core value error %d:%d:%d:%d", h.nDevId, h.nDieId, h.nChn,
                         h.nCore);
                continue;
            }
            // A row is shown when its ns is 0, when the current level is 0, or when level and ns
            // both match. With a current level of 1 and ns 50, a row of level 1 and ns 40 is
            // skipped.
            if (!(h.nNs == 0 || nCurLevel == 0 || (h.nLevel == nCurLevel && h.nNs == nCurNs)))
            {
                LOG_LINE(INFO, " PID ns/level not match and continue(ns=%llu, curr_ns:%llu)/(level=%d, curr_level:%d)",
                         static_cast<unsigned long long>(h.nNs), static_cast<unsigned long long>(nCurNs),
                         static_cast<int>(h.nLevel), static_cast<int>(nCurLevel));
                continue;
            }
            // The divider waits for the next die's first shown row, so a die with nothing to show
            // adds none and none trails the last die.
            if (bSeparator && BoardFamily(tDie.type) == EBoardFamily::KW100)
                PrintVideoHeader(t, nullptr, false);
            // Two dies with two rows each are labelled 1 2 3 4 on KX100, but 1 2 1 2 on other
            // families.
            const int nLabel = BoardFamily(tDie.type) == EBoardFamily::KX100 ? nRow : nDieRow;
            int nA = 0, nB = 0;
            RowNumbers(tDie, nA, nB);
            // A channel of -1 has no number to show, so the row's label stands in for it.
            PrintVideoValues(t, nLabel, ChannelIdText(nA, nB, h.nChn == -1 ? nLabel : h.nChn, VideoCoreText(h.nCore)),
                             nullptr, anValues);
            // Both counters move only for printed rows, so filtered rows leave no gaps in the
            // labels.
            ++nRow;
            ++nDieRow;
            bSeparator = false;
            bPrinted = true;
        }
        // Must come after the last use of this die's rows and before the next load: it empties the
        // store they point into.
        tPass.ReleaseRows(nSlot);
        if (bPrinted)
            bSeparator = true;
    }
    std::printf("\n\n\n");
    return 0;
}

// The result is a view into tDev.vecDie, valid only while that vector is unchanged. KX100 cards
// yield just the leading run of dies that share the first die's pDev: A A B B gives two. Other
// families yield all their dies, and an empty list stays empty.
std::span<const std::shared_ptr<T_DIE_INFO>> VideoDiesOf(const T_DEV_INFO& tDev)
{
    std::span<const std::shared_ptr<T_DIE_INFO>> sp(tDev.vecDie);
    if (BoardFamily(tDev.type) != EBoardFamily::KX100 || sp.empty())
        return sp;
    // The dies of the first function come first, together.
    size_t n = 1;
    while (n < sp.size() && sp[n]->pDev == sp[0]->pDev)
        ++n;
    return sp.first(n);
}

void ShowPfVideo(T_VIDEO_PASS& tPass, uint32_t nArgument)
{
    const char* pcTitle = nArgument == 2 ? "VDEC" : nArgument == 5 ? "VENC/VDEC" : "VENC";
    if (VideoStopRequested())
        return;   // a pass stopped while it read prints nothing more
    // The firmware word comes from the pass's first entry, so without any records there is no
    // version to print.
    if (tPass.nCount > 0)
    {
        std::printf("[%s] Version: [qk_venc_v%d.%03d ], Profiler Version: [%s], Build Time[%s, %s]\n", pcTitle, 0,
                    tPass.nFwVersion, "3.3.1", __DATE__, __TIME__);
        std::printf("\n");
    }
    LOG_LINE(INFO, " video data version = %d", tPass.nVersion);
    // Argument 5 and unknown ones have no tables, so the loop below does nothing for them.
    if (nArgument == 5)
        PrintPfVideoUtilization();
    else if (nArgument > 5)
        std::printf("[ERROR]: Unknown Video command argument[%d]\n", static_cast<int>(nArgument));
    for (size_t k = 0; k < tPass.vTables.size(); ++k)
        PrintPfTable(tPass, k);
}

// Kind 0 dumps a run header and kind 1 a channel record; a null entry or another kind prints
// nothing. The result is 0 in every case.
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
    // A zero at byte 24 wins over the type at byte 36, so such a record is titled "null" whatever
    // its kind.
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
    // All five blocks are dumped for each record, including those that its kind's tables do not
    // show.
    for (const auto& b : aBlocks)
    {
        std::snprintf(acTitle, sizeof acTitle, "==id:%03d [data][%s] %s:", nId, pcType, b.pcName);
        PrintWordDump(acTitle, p + b.nAt, static_cast<int>(b.nLen));
    }
    return 0;
}
