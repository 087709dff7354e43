// The device table of list and the DDR bandwidth table of bw, one layout per board type.

#include <cstdio>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/Die.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

// Taking the array by reference keeps its size N, so a plain pointer does not compile here; OrNA
// supplies the text shown for an empty field.
template <size_t N>
std::string Text(const char (&acField)[N])
{
    return OrNA(FieldText(acField));
}

// Lets a std::string go through printf's "%s". The pointer of a temporary, as in C(Text(...)),
// lives only until the end of the full expression, so it may be used as an argument but not be
// stored.
const char* C(const std::string& str)
{
    return str.c_str();
}

// nWidth must not be negative: the cast would turn it into a huge length.
void PrintRule(char c, int nWidth)
{
    std::printf("%s\n", std::string(static_cast<size_t>(nWidth), c).c_str());
}

/// The die's columns of the kw100 layout: AI node, video node, PCIe bus id, die index.
struct T_DIE_COLUMNS
{
    std::string strAiNode, strVideoNode, strBusId, strDieIndex;
};

// A die without its pDie object still gets its index, which comes from the record itself; only the
// other three columns fall back to "N/A".
T_DIE_COLUMNS DieColumns(const T_DIE_INFO& tDie)
{
    T_DIE_COLUMNS t;
    if (tDie.pDie)
    {
        t.strAiNode = Text(tDie.pDie->m_tDieInfo.node_qkcc.name);
        t.strVideoNode = Text(tDie.pDie->m_tDieInfo.node_video.name);
        t.strBusId = Text(tDie.pDie->m_tDieInfo.die_pcie_slot);
    }
    else
    {
        t.strAiNode = t.strVideoNode = t.strBusId = "N/A";
    }
    // Two characters, eight digits and the terminator take 11 of the 16 bytes; index 18 becomes
    // "0x00000012".
    char acIndex[16];
    std::snprintf(acIndex, sizeof acIndex, "0x%08x", tDie.dieindex);
    t.strDieIndex = acIndex;
    return t;
}

// The column widths add up to 97 and the seven spaces between them make 104, the width of the
// rules. A changed column needs both rules, the header and both row formats changed with it.
void PrintKw100Table(const std::vector<std::shared_ptr<T_DEV_INFO>>& vecDev)
{
    PrintRule('=', 104);
    std::printf("%-5s %12s %16s %8s %10s %16s %16s %14s\n", "Dev", "Card_Type", "SN", "Die", "AI_Node", "Video_Node",
                "PCIe_Bus_Id", "DieIndex");
    for (const auto& pDev : vecDev)
    {
        bool bFirst = true;
        for (const auto& pDie : pDev->vecDie)
        {
            const T_DIE_COLUMNS t = DieColumns(*pDie);
            // Only the first die's row carries the device columns and the rule above it; a device
            // with no selected die prints nothing.
            if (bFirst)
            {
                PrintRule('-', 104);
                std::printf("%-5d %12s %16s %8d %10s %16s %16s %14s\n", pDev->dev, C(Text(pDev->cardtype)),
                            C(Text(pDev->uuid)), pDie->dieid, C(t.strAiNode), C(t.strVideoNode), C(t.strBusId),
                            C(t.strDieIndex));
                bFirst = false;
            }
            else
            {
                // 44 spans the three omitted device columns, the Die column and the spaces
                // between: 5 + 12 + 16 + 8 + 3.
                std::printf("%44d %10s %16s %16s %14s\n", pDie->dieid, C(t.strAiNode), C(t.strVideoNode),
                            C(t.strBusId), C(t.strDieIndex));
            }
        }
    }
    PrintRule('=', 104);
    std::printf("\n");
}

void PrintKx100Table(const std::vector<std::shared_ptr<T_DEV_INFO>>& vecDev)
{
    std::printf("%5s %12s %7s %s %-7s %14s %s %-18s %10s %14s %14s\n", "AIC", "Name", "DevId", " ", "Role",
                "PCIe_Bus_Id", " ", "PkgId:DevFn:PF:VF", "AI_Node", "Video_Node", "Render_Node");
    std::printf("%18s %64s %14s %14s\n", "SN", " ", "Gfx_Card_Node", "Nulldisp_Node");
    // Remembers the device whose block is open across both loops; -1 means none yet.
    int64_t nLastDev = -1;
    for (const auto& pDev : vecDev)
    {
        for (const auto& pDie : pDev->vecDie)
        {
            const qktools_sys_cfg_t& tFn = pDie->tFuncInfo;
            std::string strRole = "N/A", strIds = "N/A";
            std::string strCardType = "N/A", strSerial = "N/A", strSlot = "N/A";
            std::string strRender = "N/A", strGfx = "N/A", strNullDisp = "N/A";
            if (pDie->pDev)
            {
                const CDevice& tDev = *pDie->pDev;
                // Four ints of up to 11 characters, three colons and the terminator need 48 bytes
                // at most.
                char acIds[64];
                // The physical test comes first, as in IsAdminDie; a device that is neither keeps
                // "N/A" for role and ids.
                if (IsPhysicalFunction(tDev))
                {
                    // The stars mark function 0: pfn 2 gives "PF", pfn 0 in package 1 gives "PF*",
                    // and pfn 0 in package 0 gives "PF**".
                    strRole = tFn.pfn != 0 ? "PF" : tFn.pkg_id != 0 ? "PF*" : "PF**";
                    // A physical function has no VF number, so its last place is a dash: package
                    // 1, devfn 0, pfn 2 reads "1:0:2:-".
                    std::snprintf(acIds, sizeof acIds, "%d:%d:%d:%s", tFn.pkg_id, tFn.devfn, tFn.pfn, "-");
                    strIds = acIds;
                }
                else if (IsVirtualFunction(tDev))
                {
                    strRole = "VF";
                    std::snprintf(acIds, sizeof acIds, "%d:%d:%d:%d", tFn.pkg_id, tFn.devfn, tFn.pfn, tFn.vfn);
                    strIds = acIds;
                }
                // These texts come from the die's own device object, not from the T_DEV_INFO
                // record, so a die without pDev shows "N/A" even where the record has a card type.
                strCardType = Text(tDev.m_tDeviceInfo.card_type);
                strSerial = Text(tDev.m_tDeviceInfo.unid);
                strSlot = Text(tDev.m_tDeviceInfo.pcie_slot);
                strRender = Text(tDev.m_tDeviceInfo.gpu.gfx_render_node.name);
                strGfx = Text(tDev.m_tDeviceInfo.gpu.gfx_primary_node.name);
                strNullDisp = Text(tDev.m_tDeviceInfo.gpu.gfx_nulldisp_primary_node.name);
            }
            std::string strAiNode = "N/A", strVideoNode = "N/A";
            // Tested apart from pDev: either object may be missing while the other still fills its
            // columns.
            if (pDie->pDie)
            {
                strAiNode = Text(pDie->pDie->m_tDieInfo.node_qkcc.name);
                strVideoNode = Text(pDie->pDie->m_tDieInfo.node_video.name);
            }
            // A further die of the same device: card type and serial are left blank, and a
            // 92-character dashed line after 21 blanks divides it from the die above.
            if (static_cast<int64_t>(pDie->dev) == nLastDev)
            {
                std::printf("%20s %s\n", " ", std::string(92, '-').c_str());
                std::printf("%18s %7d %s %-7s %14s %s %-18s %10s %14s %14s\n", " ", pDie->deviceid, " ", C(strRole),
                            C(strSlot), " ", C(strIds), C(strAiNode), C(strVideoNode), C(strRender));
                std::printf("%83s %14s %14s\n", " ", C(strGfx), C(strNullDisp));
            }
            else
            {
                PrintRule('=', 113);
                std::printf("%5d %12s %7d %s %-7s %14s %s %-18s %10s %14s %14s\n", pDie->dev, C(strCardType),
                            pDie->deviceid, " ", C(strRole), C(strSlot), " ", C(strIds), C(strAiNode),
                            C(strVideoNode), C(strRender));
                std::printf("%18s %64s %14s %14s\n", C(strSerial), " ", C(strGfx), C(strNullDisp));
                // Set once the block is open, so the next die with this dev takes the shorter
                // branch.
                nLastDev = pDie->dev;
            }
        }
    }
    PrintRule('=', 113);
    std::printf("\n");
}

} // namespace

// Takes MB/s and changes the unit at 1024: 1023 gives "1023.00 MB/s", 1024 gives "1.00 GB/s" and
// 1536 gives "1.50 GB/s".
std::string BandwidthText(uint64_t nMBps)
{
    char acText[64];
    const double fGBps = static_cast<double>(nMBps) / 1024.0;
    // The cast drops the fraction, so 0.99 counts as 0 and stays in MB/s.
    if (static_cast<uint64_t>(fGBps) >= 1)
        std::snprintf(acText, sizeof acText, "%.2f GB/s", fGBps);
    else
        std::snprintf(acText, sizeof acText, "%.2f MB/s", static_cast<double>(nMBps));
    return acText;
}

int ProfilerCase::PrintDeviceList()
{
    return ProfilerGuard("[ERROR]: get device list fail(", [&] {
        LOG_LINE(TRACE, " begin");
        // The layout follows the board type of the run, not that of each device; a board of
        // another family prints no table and still returns 0.
        if (BoardFamily(m_nBoardType) == EBoardFamily::KW100)
            PrintKw100Table(m_vecDevInfo);
        else if (BoardFamily(m_nBoardType) == EBoardFamily::KX100)
            PrintKx100Table(m_vecDevInfo);
        LOG_LINE(TRACE, " end");
        return 0;
    });
}

// A failed reading shows as an "N/A" row and in the log, not in the result, which is 0 from each
// path of the body.
int ProfilerCase::PrintDdrBandwidth()
{
    return ProfilerGuard("[ERROR]:get ddr monitor fail(", [&] {
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        // 0 with the bandwidth text, or the reading's failure.
        auto Read = [](CSMI& tSmi, std::string& strText) {
            std::vector<T_DDR_BW_RESULT> vecResult(1);
            const int nRet = tSmi.GetDDRBandwidth(0, vecResult, nullptr, 10000);
            if (nRet != 0)
                return nRet;
            // A reading that succeeds but leaves no result is a failure too; this guards the
            // access to element 0.
            if (vecResult.empty())
                return -1;
            // Both directions count together: 700 up and 900 down are 1600 MB/s, shown as "1.56
            // GB/s".
            strText = BandwidthText(vecResult[0].upstream + vecResult[0].downstream);
            return 0;
        };
        if (BoardFamily(m_nBoardType) == EBoardFamily::KW100)
        {
            std::printf("%7s %20s\n", "Dev/Die", "Bandwidth");
            for (const auto& pDev : m_vecDevInfo)
            {
                for (const auto& pDie : pDev->vecDie)
                {
                    // The label uses deviceid, not the dev number that the kx100 rows show.
                    const std::string strLabel = std::to_string(pDie->deviceid) + "/" + std::to_string(pDie->dieid);
                    std::string strText;
                    // Without a channel Read is not called, since it takes the channel by
                    // reference; the next die is still read.
                    if (!pDie->pSmi || Read(*pDie->pSmi, strText) != 0)
                    {
                        std::printf("%-7s %20s\n", strLabel.c_str(), "N/A");
                        LOG_LINE(ERROR, " get ddr bw fail");
                        continue;
                    }
                    // Asked after the reading, during which a stop may have come: the fresh value
                    // is then dropped, and the table ends without its closing rule.
                    if (!pApp->IsRunning())
                        return 0;
                    std::printf("%-7s %20s\n", strLabel.c_str(), strText.c_str());
                }
            }
        }
        else if (BoardFamily(m_nBoardType) == EBoardFamily::KX100)
        {
            std::printf("%-7s %20s\n", "Dev", "Bandwidth");
            for (const auto& pDev : m_vecDevInfo)
            {
                std::string strText;
                // One reading per device, through the channel of its first die; the dies get no
                // rows of their own.
                const int nRet = pDev->pSmi ? Read(*pDev->pSmi, strText) : -1;
                if (nRet != 0)
                {
                    LOG_LINE(ERROR, " get ddr bandwidth fail(ret=%d)", nRet);
                    std::printf("%-7d %20s\n", pDev->dev, "N/A");
                    continue;
                }
                if (!pApp->IsRunning())
                    return 0;
                std::printf("%-7d %20s\n", pDev->dev, strText.c_str());
            }
        }
        // 28 is the row width: 7 + 1 + 20.
        PrintRule('-', 28);
        return 0;
    });
}
