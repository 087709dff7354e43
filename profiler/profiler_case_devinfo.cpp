// The device records: ProfilerApp's die list grouped by device, with the management channel
// through which each die is administered.

#include "device/Device.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;

namespace {

/// Whether a die of a device already opened administers itself and the dies after it.
bool IsAdminDie(const T_DIE_INFO& tDie)
{
    // Example: dies 0 to 3 give admins 0 and 2, so die 1 goes through die 0 and die 3 through die
    // 2.
    if (BoardFamily(tDie.type) == EBoardFamily::KW100)
        return tDie.dieid % 2 == 0;   // kw100: each odd die through the even die before it
    if (BoardFamily(tDie.type) == EBoardFamily::KX100 && tDie.pDev)
    {
        // The physical test wins: a device that passes both tests does not count as virtual here.
        const bool bVirtual = !IsPhysicalFunction(*tDie.pDev) && IsVirtualFunction(*tDie.pDev);
        // Any function text also rules the die out, so it stays under the admin die found before
        // it.
        return !bVirtual && DeviceFunctionText(*tDie.pDev).empty();
    }
    return false;
}

std::string DdrSizeOf(const std::string& strCardType)
{
    // The size is the second dash-separated piece, so "A-16G-B" gives "16G"; a card type without a
    // dash gives "N/A".
    const std::vector<std::string> vecPiece = SplitString(strCardType, "-");
    return vecPiece.size() > 1 ? OrNA(vecPiece[1]) : std::string("N/A");
}

} // namespace

// One pass over the die list; dies of one device must be neighbours, because a change of dev opens
// a new record. Example: kw100 dies 0 to 3 with only 2 and 3 selected give setAdminDie {0, 2},
// vecDie {2, 3}, nDieCount 2, and in mapAdminSmi both selected dies lead to the channel of die 2.
int ProfilerCase::BuildDevInfo()
{
    std::shared_ptr<T_DEV_INFO> pDev;
    std::shared_ptr<CSMI> pAdminSmi;
    uint32_t nDevCounter = 0;
    // Called for each selected die, but only the first one of a device has an effect. A device
    // without a selected die never enters m_vecDevInfo, and nDevIndex numbers the entered ones
    // without gaps.
    auto Enable = [&] {
        if (pDev->enable)
            return;
        pDev->enable = 1;
        pDev->nDevIndex = nDevCounter++;
        m_vecDevInfo.push_back(pDev);
    };
    for (const std::shared_ptr<T_DIE_INFO>& pDie : ProfilerApp::GetInstance()->m_vecDieInfo)
    {
        if (!pDev || pDie->dev != pDev->dev)
        {
            pDev = std::make_shared<T_DEV_INFO>();
            pDev->type = pDie->type;
            pDev->dev = pDie->dev;
            pDev->pFirstDie = pDie;
            // The device's own channel is that of its first die, selected or not.
            pDev->pSmi = pDie->pSmi;
            pDev->mapAdminSmi[pDie->pSmi.get()] = pDie->pSmi;
            SetFieldText(pDev->cardtype, OrNA(FieldText(pDie->cardtype)));
            SetFieldText(pDev->busid, OrNA(FieldText(pDie->busid)));
            SetFieldText(pDev->uuid, OrNA(FieldText(pDie->uuid)));
            SetFieldText(pDev->ddrSz, DdrSizeOf(FieldText(pDie->cardtype)));
            // The first die administers itself whatever IsAdminDie would say, so each later die
            // has an admin before it.
            pDev->setAdminDie.insert(pDie);
            if (pDie->bSelected)
            {
                ++pDev->nDieCount;
                pDev->vecDie.push_back(pDie);
                Enable();
            }
            pAdminSmi = pDie->pSmi;
            continue;
        }
        // Tested before the selection: an unselected admin die must still serve the selected dies
        // after it.
        if (IsAdminDie(*pDie))
        {
            pAdminSmi = pDie->pSmi;
            pDev->setAdminDie.insert(pDie);
        }
        if (pDie->bSelected)
        {
            pDev->vecDie.push_back(pDie);
            ++pDev->nDieCount;
            if (pAdminSmi)
                pDev->mapAdminSmi[pDie->pSmi.get()] = pAdminSmi;
            Enable();
        }
    }

    if (LogPasses(INFO))
    {
        for (const auto& p : m_vecDevInfo)
        {
            // Gives null for an unselected admin die other than the first, since the map holds
            // only the first die and selected ones.
            auto AdminOf = [&](const T_DIE_INFO& tDie) -> const void* {
                const auto it = p->mapAdminSmi.find(tDie.pSmi.get());
                return it != p->mapAdminSmi.end() ? it->second.get() : nullptr;
            };
            LOG_LINE(INFO, " [%d] dev%d, type=%d(%s), enable=%d, cardtype=%s, ddrSz=%s, busid=%s, uuid=%s, pSmi=%p",
                     p->nDevIndex, p->dev, p->type, ChipName(p->type), p->enable, FieldText(p->cardtype).c_str(),
                     FieldText(p->ddrSz).c_str(), FieldText(p->busid).c_str(), FieldText(p->uuid).c_str(),
                     static_cast<const void*>(p->pSmi.get()));
            for (const auto& pAdmin : p->setAdminDie)
                LOG_LINE(INFO, " **** (admin) deviceid=%d, dieid=%d, pfn=%d, dieindex=0x%08x, nIndex=%d, dev=%d, adminSmi=%p",
                         pAdmin->deviceid, pAdmin->dieid, pAdmin->tFuncInfo.pfn, pAdmin->dieindex, pAdmin->nIndex,
                         pAdmin->dev, AdminOf(*pAdmin));
            for (const auto& pDie : p->vecDie)
                LOG_LINE(INFO,
                         " ==== deviceid=%d, dieid=%d, pfn=%d, dieindex=0x%08x, nIndex=%d, dev=%d, adminSmi=%p, "
                         "abs_dev=%d, abs_die=%d",
                         pDie->deviceid, pDie->dieid, pDie->tFuncInfo.pfn, pDie->dieindex, pDie->nIndex, pDie->dev,
                         AdminOf(*pDie), pDie->abs_dev, pDie->abs_die);
        }
    }
    return 0;
}
