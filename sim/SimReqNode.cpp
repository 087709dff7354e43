// Requests that need neither a category nor a transfer protocol: the category itself, device count,
// capability, SR-IOV number, bmcu-xspi versions, image hand-over, upgrade status and the raw requests.

#include <algorithm>
#include <vector>

#include "SimDevInfo.h"
#include "SimHandlers.h"
#include "SimJson.h"
#include "driver/DevInfoLayout.h"
#include "driver/FieldText.h"
#include "driver/QueryRecords.h"

namespace qktools::sim {

int HandleSetCategory(CSimRequest& oReq)
{
    T_CATEGORY_CMD st;
    if (const int nRet = oReq.LoadArg(st); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    // The range test runs before the descriptor changes, so a refused mode leaves the earlier
    // category in place.
    if (st.mode < QK_CATEGORY_CORE_ACCESS || st.mode > QK_CATEGORY_RESET_EVENT)
        return -EINVAL;
    // Fd() refers to the descriptor's own state, so the three values outlast this request. The die
    // index is stored as sent, without a look-up.
    oReq.Fd().nCategory = st.mode;
    oReq.Fd().nCategoryFlags = st.flags;
    oReq.Fd().nCategoryDie = st.die_index;
    return 0;
}

int HandleDeviceCount(CSimRequest& oReq)
{
    const uint32_t nCount = DeviceRecordCount(oReq.Config());   // one device per PCI function
    // The argument is a bare 32-bit word, not a block. Nothing is read from it, and a null address
    // gives -EFAULT.
    return CSimRequest::ToUser(reinterpret_cast<uint64_t>(oReq.Arg()), &nCount, sizeof nCount);
}

int HandleDeviceCapability(CSimRequest& oReq)
{
    T_DEVICE_CAPABILITY st;
    if (const int nRet = oReq.LoadArg(st); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    // The block names a card by dev_id and not a die, so LoadWithDie does not fit and the journal
    // note is made by hand above.
    const T_SIM_CARD* pCard = oReq.Config().FindCardByDevId(st.dev_id);
    if (!pCard)
        return -ENODEV;
    st.cap_type = static_cast<uint8_t>(BoardTypeOf(pCard->eFamily));
    // Only the low byte fits the field: a configured 0x102 is answered as 0x02.
    st.cap_value = static_cast<uint8_t>(oReq.Config().Capability() & 0xFF);
    return oReq.StoreArg(st);
}

int HandleSriovNumber(CSimRequest& oReq)
{
    T_SRIOV_NUMBER st;
    if (const int nRet = oReq.LoadArg(st); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    const T_SIM_CARD* pCard = oReq.Config().FindCardByDevId(st.dev_id);
    if (!pCard)
        return -ENODEV;
    st.sriov_num = pCard->nSriovNum;
    return oReq.StoreArg(st);
}

int HandleBmcuXspiVersion(CSimRequest& oReq)
{
    T_BMCU_XSPI_VERSION st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    const CSimConfig& oCfg = oReq.Config();
    SetFieldCText(st.bmcu_active, CardString(oCfg, *pDie, "bmcu_active", "BMCU 2.4.1"));
    SetFieldCText(st.bmcu_backup, CardString(oCfg, *pDie, "bmcu_backup", "BMCU 2.3.9"));
    SetFieldCText(st.xpi_ver1, CardString(oCfg, *pDie, "xspi_version1", "XSPI 1.8.0"));
    SetFieldCText(st.xpi_ver2, CardString(oCfg, *pDie, "xspi_version2", "XSPI 1.7.4"));
    // The count belongs to the whole card, so it is looked up through the die's nCard and is the
    // same for each die of that card.
    st.die_num = oCfg.Cards()[pDie->nCard].nDies;   // buf_size and die_index stay as the caller sent them
    return oReq.StoreArg(st);
}

int HandleUpdateImage(CSimRequest& oReq)
{
    T_FW_IMAGE_HEAD stHead;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(stHead, nErr);
    if (!pDie)
        return nErr;
    constexpr uint32_t kMaxImage = 64u << 20;
    // Tested before the vector is sized, so a caller's length can demand at most 64 MiB of memory.
    if (stHead.buf_size == 0 || stHead.buf_size > kMaxImage)
        return -EINVAL;
    // The image follows its head directly in the caller's block. It is copied in full, which makes
    // a null address show as an error, and dropped on return; only the count and the status below
    // remain, in the die's memory.
    std::vector<uint8_t> vImage(stHead.buf_size);
    if (const int nRet =
            CSimRequest::FromUser(vImage.data(), reinterpret_cast<uint64_t>(oReq.Arg()) + sizeof stHead, vImage.size());
        nRet != 0)
        return nRet;
    CSimDieMemory* pMem = oReq.Host().DieMemory(pDie->nSeq);
    if (!pMem)
        return -EIO;
    // The kind picks one of two neighbouring 32-bit words in both the count and the status area:
    // kind 0 at offset 0, kind 1 at offset 4. HandleUpgradeStatus uses the same numbering, so the
    // two must change together.
    const uint32_t nKind = oReq.Code() == QK_IOC_UPDATE_BMCU ? 0 : 1;
    uint32_t nCount = 0;
    pMem->Read(QK_SIM_DRV_AT + QK_SIM_DRV_IMAGE_COUNT + 4 * nKind, &nCount, sizeof nCount);
    ++nCount;
    pMem->Write(QK_SIM_DRV_AT + QK_SIM_DRV_IMAGE_COUNT + 4 * nKind, &nCount, sizeof nCount);
    // The flash takes the image at once here: the status reads complete (100) from now on.
    const int32_t nStatus = 100;
    return pMem->Write(QK_SIM_DRV_AT + QK_SIM_DRV_UPGRADE_STATUS + 4 * nKind, &nStatus, sizeof nStatus);
}

int HandleUpgradeStatus(CSimRequest& oReq)
{
    T_UPGRADE_STATUS st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    // Keeps 4 * kind on the two words that HandleUpdateImage writes.
    if (st.kind > 1)
        return -EINVAL;
    CSimDieMemory* pMem = oReq.Host().DieMemory(pDie->nSeq);
    if (!pMem)
        return -EIO;
    pMem->Read(QK_SIM_DRV_AT + QK_SIM_DRV_UPGRADE_STATUS + 4 * st.kind, &st.status, sizeof st.status);
    return oReq.StoreArg(st);
}

int HandleDieBuffer(CSimRequest& oReq)
{
    qktools_ioctl_arg_t st;
    int nErr = 0;
    if (!oReq.LoadWithDie(st, nErr))
        return nErr;
    if (st.kind != 5 && st.kind != 6)
        return -EINVAL;
    constexpr uint32_t kMaxBuffer = 16u << 20;
    // As with the image, the limit comes before the allocation. A length of 0 is accepted even
    // with a null address, because FromUser tests the length first; any other length with a null
    // address gives -EFAULT.
    if (st.input_length > kMaxBuffer)
        return -EINVAL;
    // The driver takes the buffer in; the firmware's use of it is not modelled.
    std::vector<uint8_t> v(st.input_length);
    return CSimRequest::FromUser(v.data(), st.input_address, v.size());
}

int HandleAccept(CSimRequest& oReq)
{
    // The block is neither read nor noted in the journal; only a null argument is told apart.
    return oReq.Arg() ? 0 : -EFAULT;   // blocks the driver only takes in
}

} // namespace qktools::sim
