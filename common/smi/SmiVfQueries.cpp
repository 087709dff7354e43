// What the driver knows of a card's virtual functions: guest driver versions, the PCI addresses of
// the PF and its VFs, and from those the enabled VFs.

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "device/SMI.h"
#include "driver/FieldText.h"
#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

/// One pcie fetch of the die with the record as the read buffer and no request.
template <class T>
int FetchRecord(const T_SMI_DEVINFO& tDev, uint32_t nFlag, T& stOut)
{
    // Fields not set below stay zero. The driver gets a raw address and sizeof(T), so T has to be
    // a plain struct with the layout of the record that nFlag asks for.
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = tDev.dev_id;
    st.die_id = tDev.die_id;
    st.die_index = tDev.die_index;
    st.flag = nFlag;
    st.output_buf = T_SMI_BUF{sizeof(T), reinterpret_cast<uintptr_t>(&stOut)};
    return qktools_ioctl_pcie_fetch_once(&st);
}

} // namespace

int CSMI::ReadGuestDriverVersions(T_GUEST_DRIVER_VERSIONS* ptOut)
{
    if (!ptOut)
    {
        LOG_PRINT(ERROR, "Input buf is empty\n");
        return -1;
    }
    // Zeroed first, so that a fetch that writes nothing leaves empty versions instead of the
    // caller's old bytes.
    std::memset(ptOut, 0, sizeof *ptOut);
    return FetchRecord(m_tDevinfo, PCIE_CMD_FLAG_GUEST_DRIVER_VERSION, *ptOut);
}

int CSMI::GetBdf(T_VF_BDF_LIST* ptList)
{
    if (!ptList)
    {
        LOG_PRINT(ERROR, "Input buf is empty\n");
        return -1;
    }
    const int nRet = FetchRecord(m_tDevinfo, PCIE_CMD_FLAG_BDF, *ptList);
    // The level is tested before the loop, so that no text is built for the entries when debug
    // logging is off.
    if (LogPasses(DEBUG))
    {
        for (uint32_t k = 0; k < QK_VF_FUNCTIONS; ++k)
        {
            const T_VF_BDF& t = ptList->entry[k];
            const uint32_t nDomain = t.domain, nBus = t.bus, nDevice = t.device, nFunction = t.function;
            LOG_PRINT(DEBUG, "index: %d, domain: 0x%x, bus: 0x%x, dev: 0x%x, function: 0x%x, pciebusid: %s\n",
                      static_cast<int>(k), nDomain, nBus, nDevice, nFunction, FieldText(t.text).c_str());
        }
    }
    return nRet;
}

int CSMI::GetVfEnableBitmap(uint32_t* pnBitmap)
{
    // Value-initialised, so that an entry the fetch does not write is not taken for an enabled VF.
    std::unique_ptr<T_VF_BDF_LIST> pList(new (std::nothrow) T_VF_BDF_LIST{});
    if (!pList)
    {
        LOG_PRINT(ERROR, "malloc failed!\n");
        return -1;
    }
    if (const int nRet = GetBdf(pList.get()); nRet != 0)
    {
        LOG_PRINT(ERROR, "Get bdf failed!\n");
        return nRet;
    }
    uint32_t nBitmap = 1;   // the PF
    // Bit k stands for entry k, so QK_VF_FUNCTIONS must not exceed 32. With entries 1 and 3
    // enabled the bitmap is 1 | 2 | 8 = 0xb.
    for (uint32_t k = 1; k < QK_VF_FUNCTIONS; ++k)
        if (pList->entry[k].enable == 1)
            nBitmap |= 1u << k;
    LOG_PRINT(DEBUG, "Get vf enable bitmap: 0x%x\n", nBitmap);
    if (pnBitmap)
        *pnBitmap = nBitmap;
    return 0;
}

int CSMI::GetVfNumber(int* pnNumber)
{
    uint32_t nBitmap = 0;
    const int nRet = GetVfEnableBitmap(&nBitmap);
    LOG_PRINT(DEBUG, "Get vf bitmap: 0x%x\n", nBitmap);
    // Any failure becomes -1 here, although GetVfEnableBitmap hands on the code of the fetch;
    // *pnNumber is then left as it was.
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "Get vf number failed!\n");
        return -1;
    }
    // Bit 0 is the PF and is masked off: 0xb becomes 0xa, which counts as 2 VFs.
    const int nNumber = std::popcount(nBitmap & ~1u);
    LOG_PRINT(DEBUG, "Get vf number: %d\n", nNumber);
    if (pnNumber)
        *pnNumber = nNumber;
    return 0;
}

} // namespace qktools
