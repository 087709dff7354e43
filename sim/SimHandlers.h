#pragma once

// Every request handler of the simulated driver; SimRequestTable.cpp maps request codes onto them.

#include "SimRequest.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/TransRecords.h"

namespace qktools::sim {

int HandleSetCategory(CSimRequest& oReq);
int HandleDeviceCount(CSimRequest& oReq);
int HandleDeviceCapability(CSimRequest& oReq);
int HandleSriovNumber(CSimRequest& oReq);
int HandleBmcuXspiVersion(CSimRequest& oReq);
int HandleUpdateImage(CSimRequest& oReq);
int HandleUpgradeStatus(CSimRequest& oReq);
int HandleAccept(CSimRequest& oReq);
int HandleDieBuffer(CSimRequest& oReq);

int HandleDmaAlloc(CSimRequest& oReq);
int HandleDmaStart(CSimRequest& oReq);
int HandleDmaTrans(CSimRequest& oReq);
int HandleMemPiece(CSimRequest& oReq);

int HandleLogStatus(CSimRequest& oReq);
int HandleShareMemory(CSimRequest& oReq);
int HandleResetEvent(CSimRequest& oReq);

int HandlePcieFetch(CSimRequest& oReq);
/// Pcie fetch flags 21 and 22: the host's runtime description (SimRuntime.h).
int AnswerRuntimeInfo(CSimRequest& oReq, const T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie);
int AnswerCurrentProcess(CSimRequest& oReq, const T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie);

int HandleCoreAccess(CSimRequest& oReq);
int HandleCoreTimeSync(CSimRequest& oReq);
int HandleMcMonitor(CSimRequest& oReq);
int HandleRegister(CSimRequest& oReq);
int HandleDdrTest(CSimRequest& oReq);
int HandleSmiFetch(CSimRequest& oReq);

/// Creates a dma-buf (a memfd) of nSize bytes for this process; its descriptor or -errno.
/// *ppbBuf, when asked for, receives the driver's view of its pages (valid while the descriptor is open).
int CreateDmaBuf(CSimRequest& oReq, uint32_t nDieIndex, uint64_t nSize, uint8_t** ppbBuf = nullptr);
/// The entry of a descriptor the simulator handed out in this process.
bool LookupFd(int nFd, T_SIM_FD& stOut);
/// Makes a dma-buf the export of card memory at nAddr of a die: written back when it is closed.
void MarkCardExport(int nFd, uint32_t nDieSeq, uint64_t nAddr);

} // namespace qktools::sim
