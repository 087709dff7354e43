/*
 * Turns a getter's arguments into one transfer block and sends it synchronously through the pcie
 * fetch.
 */
#include "driver/TelemetryFetch.h"

#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"

namespace qktools {

int TelemetryFetch(int nDieIndex, uint32_t nFlag, uint64_t nAddress, const void* pvIn, uint32_t nInSize, void* pvOut,
                   uint32_t nOutSize)
{
    const uint32_t nDie = static_cast<uint32_t>(nDieIndex);
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = DieWordDevId(nDie);
    st.die_id = DieWordDieId(nDie);
    st.die_index = nDie;
    st.address = nAddress;
    st.flag = nFlag;
    // A null buffer leaves both size and address zero, whatever size the caller passed.
    if (pvIn)
    {
        st.input_buf.buf_size = nInSize;
        st.input_buf.buf_addr = reinterpret_cast<uintptr_t>(pvIn);
    }
    if (pvOut)
    {
        st.output_buf.buf_size = nOutSize;
        st.output_buf.buf_addr = reinterpret_cast<uintptr_t>(pvOut);
    }
    // The block holds only the buffers' addresses, so pvIn and pvOut must stay valid until this
    // returns.
    return qktools_ioctl_pcie_fetch_once(&st);
}

void TelemetryFailLine(const char* pcFunc, int nRet, int nDieIndex)
{
    LOG_PRINT(DEBUG, "%s failed. ret = %d die_index=0x%x\n", pcFunc, nRet, static_cast<unsigned>(nDieIndex));
}

} // namespace qktools
