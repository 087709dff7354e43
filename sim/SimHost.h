#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SimConfig.h"
#include "SimDieMemory.h"
#include "SimState.h"
#include "driver/MemoryRecords.h"
#include "log/Owners.h"

namespace qktools::sim {

/// Exclusive flock of the file strRel below the host directory strDir (created when missing, never
/// through a link), held for the object's life: it serialises the processes of one host (the
/// library in a tool, `qksim` beside it), and threads as well.
class CSimFileLock
{
public:
    CSimFileLock(const std::string& strDir, const std::string& strRel);
    bool Ok() const noexcept { return m_oFd.IsOpen(); }

private:
    CUniqueFd m_oFd;   // closing it releases the lock
};

/// What `qksim create` and the test fixtures build a host from.
struct T_SIM_CARD_DESC
{
    EBoardFamily eFamily = EBoardFamily::KX100;
    std::string strCardType;
    std::string strSerial;
    uint32_t nDies = 1;
    uint32_t nPciFunctions = 1;
    uint32_t nVfs = 0;
    uint32_t nCardStatus = 0;
    uint32_t nWorkMode = 0;
};

struct T_SIM_HOST_DESC
{
    std::vector<T_SIM_CARD_DESC> vCards;
    uint64_t nCapability = 0;
    std::array<uint32_t, 3> anVersion{3, 6, 2};

    /// nCards cards of a preset: "kx100" (one die each) or "kw100" (two dies each).
    static std::optional<T_SIM_HOST_DESC> Preset(const std::string& strName, uint32_t nCards);
};

/// host.json object of one card; a serial is made up from nDevId when the description has none.
rapidjson::Value CardDescJson(const T_SIM_CARD_DESC& st, uint32_t nDevId, rapidjson::Document::AllocatorType& oAlloc);

/// One simulated host directory as seen by this process: host.json (re-read whenever another process
/// rewrites it), the shared state file and the die memory files.
class CSimHost
{
public:
    ~CSimHost();
    CSimHost(const CSimHost&) = delete;
    CSimHost& operator=(const CSimHost&) = delete;

    /// Writes a fresh host into strDir (created if missing; an existing host there is replaced).
    static int Create(const std::string& strDir, const T_SIM_HOST_DESC& stDesc, std::string& strError);
    /// The host of strDir, shared by every caller of this process; null with errno when it is no host,
    /// and then in pstrWhy the file at fault and why ("host.json: not an object").
    static std::shared_ptr<CSimHost> Attach(const std::string& strDir, std::string* pstrWhy = nullptr);
    /// The host this process already knows in strDir without looking at the directory, unless a host
    /// was created over it since; otherwise as Attach. The driver's per-request path: a host made
    /// afresh after the directory was removed shows as another node (NodeIno) to the caller's stat.
    static std::shared_ptr<CSimHost> AttachKnown(const std::string& strDir);
    /// Drops this process's view of strDir (a test's host going away); open descriptors keep theirs.
    static void Forget(const std::string& strDir);
    /// Descriptors (nodes and dma-bufs) the simulator holds open for this process.
    static size_t OpenFdCount();

    const std::string& Dir() const noexcept { return m_strDir; }
    /// Inode of the host's main node file when this process attached.
    uint64_t NodeIno() const noexcept { return m_nNodeIno; }
    std::shared_ptr<const CSimConfig> Config();

    /// Edits host.json under the host's lock, visible to every process at its next request.
    int UpdateConfig(const std::function<void(CSimConfig&)>& fnEdit);
    uint32_t AddFault(const T_SIM_FAULT& stFault);
    int ClearFaults();
    /// Times rule nId has fired so far, in any process of the host (counted as it fires, before a
    /// delay it adds).
    uint64_t FaultFired(uint32_t nId);

    /// Counts one match of every rule of strKind that fits and returns the first that fires. A field
    /// rule fits only when its word lies inside the request's nBlock bytes; one that would write
    /// outside them is passed over, and said on standard error once per process.
    std::optional<T_SIM_FAULT> FireFault(const CSimConfig& oCfg, const char* pcKind, uint32_t nCode,
                                         std::optional<uint32_t> onDieIndex = std::nullopt,
                                         std::optional<uint32_t> onCmd = std::nullopt,
                                         std::optional<uint32_t> onFlag = std::nullopt,
                                         const std::string& strPath = std::string(), size_t nBlock = SIZE_MAX);

    /// Die memory (card space, share memory, driver area) by die sequence number.
    CSimDieMemory* DieMemory(uint32_t nSeq);
    int ReadCard(const T_SIM_DIE& stDie, uint64_t nAddr, void* pvDst, size_t nLen);
    int WriteCard(const T_SIM_DIE& stDie, uint64_t nAddr, const void* pvSrc, size_t nLen);

    /// Share memory of a die: the data behind its length word.
    int SetShareMemory(uint32_t nSeq, const void* pvData, uint32_t nLen);
    int SetResetEvents(uint32_t nSeq, const std::vector<T_RESET_EVENT>& vEvents);
    /// Advances and returns a die's query tick, so repeated answers differ.
    uint64_t NextTick(uint32_t nSeq);

    void Journal(const T_SIM_JOURNAL& stEntry);
    uint64_t RequestCount(uint32_t nCode);
    /// How often the fault rule nId has fired.
    uint64_t FiredCount(uint32_t nId);
    uint64_t JournalSeq();
    /// Entries written since nSeq (at most the journal's size), oldest first.
    std::vector<T_SIM_JOURNAL> JournalSince(uint64_t nSeq);
    uint32_t CardChangeCount();
    /// CPU time the driver spent answering the processes that count it, in nanoseconds.
    void AddDriverTime(uint64_t nNs);
    uint64_t DriverTime();
    /// Counts one change of the card set, as the driver does on a hot plug; returns the new count.
    uint32_t BumpCardChangeCount();

    /// Whether a file of the host (state.bin, a die's memory) was cut while this process had it
    /// mapped (SimFileMaps.h); then in strWhy the file and what it is now ("mem/die0.mem: 4096 bytes,
    /// ..."). Such a host is lost to this process: what it read there since were zeros.
    bool Lost(std::string& strWhy);
    /// True for the first caller only: the loss is said once per process.
    bool FirstToSayLost() noexcept { return !m_bLostSaid.exchange(true); }

private:
    explicit CSimHost(std::string strDir);
    static std::shared_ptr<CSimHost> AttachOrWhy(const std::string& strDir, std::string& strWhy);
    int Load(std::string& strWhy);
    void LockState();
    void UnlockState() { ::pthread_mutex_unlock(&m_pState->mtx); }

    std::string m_strDir;
    CSimFileMapping m_oState;
    T_SIM_STATE* m_pState = nullptr;   // in m_oState
    uint64_t m_nStateIno = 0;
    uint64_t m_nNodeIno = 0;
    std::mutex m_mtxConfig;
    std::shared_ptr<const CSimConfig> m_pConfig;
    uint64_t m_nGeneration = 0;
    std::mutex m_mtxDies;
    std::vector<std::unique_ptr<CSimDieMemory>> m_vDies;
    std::atomic<bool> m_bLostSaid{false};
};

/// A die's memory file below the host directory ("mem/die0.mem"), and its path.
std::string DieMemoryName(uint32_t nSeq);
std::string DieMemoryPath(const std::string& strDir, uint32_t nSeq);

} // namespace qktools::sim
