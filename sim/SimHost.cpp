#include "SimHost.h"

#include "SimHostEdit.h"
#include "SimHostFiles.h"
#include "SimTraceDict.h"
#include "log/FileUtil.h"
#include "log/Owners.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <sstream>

namespace qktools::sim {

namespace {

std::mutex g_mtxHosts;
std::map<std::string, std::shared_ptr<CSimHost>> g_mapHosts;

std::string StatePath(const std::string& strDir)
{
    return strDir + "/state.bin";
}
std::string ConfigPath(const std::string& strDir)
{
    return strDir + "/host.json";
}
std::string MainNodePath(const std::string& strDir)
{
    return strDir + "/dev/qktools";
}

/// Exclusive lock of a host's files for writers of host.json.
class CHostFileLock : public CSimFileLock
{
public:
    explicit CHostFileLock(const std::string& strDir) : CSimFileLock(strDir, "host.lock") {}
};

/// Reads a host file whole; 0 or -errno, and strWhy in words. Anything but a regular file is refused
/// before it is read, and the open does not wait for a FIFO's writer: a broken host must not hang the
/// programs.
int ReadFile(const std::string& strDir, const std::string& strRel, std::string& strOut, std::string& strWhy)
{
    const CUniqueFd oFd(OpenBelowHost(strDir, strRel, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (!oFd.IsOpen() || ::fstat(oFd.Get(), &st) != 0)
    {
        const int nErr = errno;
        strWhy = std::strerror(nErr);
        return -nErr;
    }
    if (!S_ISREG(st.st_mode))
    {
        strWhy = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    }
    strOut.clear();
    char ac[65536];
    for (;;)
    {
        const ssize_t n = ::read(oFd.Get(), ac, sizeof ac);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int nErr = errno;
            strWhy = std::strerror(nErr);
            return -nErr;
        }
        if (n == 0)
            return 0;
        strOut.append(ac, static_cast<size_t>(n));
    }
}

int ReadFile(const std::string& strDir, const std::string& strRel, std::string& strOut)
{
    std::string strWhy;
    return ReadFile(strDir, strRel, strOut, strWhy);
}

/// Why the host.json of strDir describes no host ("host.json: reason"); empty when it does.
std::string ConfigProblem(const std::string& strDir)
{
    std::string strJson;
    std::string strWhy;
    if (ReadFile(strDir, "host.json", strJson, strWhy) != 0)
        return "host.json: " + strWhy;
    if (CSimConfig oCfg; !oCfg.Parse(strJson, strWhy))
        return strWhy;   // names host.json itself
    return std::string();
}

/// Why a file of this kind and size cannot be a host's state; empty when it can. Mapped shorter
/// than the state, the file would end the process with SIGBUS at its first use.
std::string StateFileProblem(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (static_cast<uint64_t>(st.st_size) < sizeof(T_SIM_STATE))
        return std::to_string(st.st_size) + " bytes, shorter than the " + std::to_string(sizeof(T_SIM_STATE)) +
               " of a host's state";
    return std::string();
}

/// What a host file found cut while mapped is now, for the line that says the host is lost.
std::string CutFileNow(const std::string& strPath, std::string (*pfnProblem)(const struct stat&))
{
    struct stat st;
    if (::stat(strPath.c_str(), &st) != 0)
        return std::strerror(errno);
    const std::string str = pfnProblem(st);
    return str.empty() ? "cut while in use" : str;   // grown again since
}

/// Why the die memory file at strPath cannot serve as a die's memory; empty when it can, or when
/// it is missing (a die plugged in after create gets its file on first use).
std::string DieMemoryProblem(const std::string& strDir, uint32_t nSeq)
{
    struct stat st;
    if (StatBelowHost(strDir, DieMemoryName(nSeq), st) != 0)
        return errno == ENOENT ? std::string() : std::strerror(errno);
    return DieMemoryFileProblem(st);
}

/// Written under a fresh name and renamed into place: whatever stands at a fixed temporary name
/// (a FIFO nobody reads, a link to another file) is neither waited on nor written through.
int WriteFileAtomic(const std::string& strPath, const std::string& strText)
{
    if (WriteFileWhole(strPath.c_str(), strText.data(), strText.size()) == 0)
        return 0;
    return errno != 0 ? -errno : -EIO;
}

/// Tells every process that knows the host whose state file is strState that it is being replaced.
/// Set before the new state takes its name, so a process that sees the flag and looks again finds
/// the old file until the new one is in place, never a replaced host left unflagged.
void MarkReplaced(const std::string& strDir)
{
    const CUniqueFd oFd(OpenBelowHost(strDir, "state.bin", O_RDWR | O_NONBLOCK));
    struct stat st;
    if (!oFd.IsOpen() || ::fstat(oFd.Get(), &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(T_SIM_STATE))
        return;
    const CMapping oMap = CMapping::Map(oFd.Get(), sizeof(T_SIM_STATE), PROT_READ | PROT_WRITE);
    if (!oMap.IsMapped())
        return;
    auto* pState = static_cast<T_SIM_STATE*>(oMap.Get());
    if (pState->nMagic == QK_SIM_STATE_MAGIC)
        __atomic_store_n(&pState->nReplaced, 1u, __ATOMIC_RELEASE);
}

/// A field rule that would write past the request's block is said once per rule and request code:
/// a driver that wrote there would corrupt the caller's memory, not the answer it is testing.
void SayFieldOutside(const T_SIM_FAULT& st, uint32_t nCode, size_t nBlock)
{
    static std::mutex s_mtx;
    static std::set<std::pair<uint32_t, uint32_t>> s_setSaid;
    {
        std::lock_guard lk(s_mtx);
        if (!s_setSaid.emplace(st.nId, nCode).second)
            return;
    }
    std::fprintf(stderr,
                 "simulated driver: field rule %u not applied: offset %u lies outside the %zu-byte block of request "
                 "0x%X\n",
                 st.nId, st.nOffset, nBlock, nCode);
}

std::string DefaultCardType(EBoardFamily eFamily)
{
    return eFamily == EBoardFamily::KX100 ? "KX100" : "KW100";
}

} // namespace

rapidjson::Value CardDescJson(const T_SIM_CARD_DESC& st, uint32_t nDevId, rapidjson::Document::AllocatorType& oAlloc)
{
    rapidjson::Value o(rapidjson::kObjectType);
    const std::string strType = st.strCardType.empty() ? DefaultCardType(st.eFamily) : st.strCardType;
    char acSerial[32];
    std::snprintf(acSerial, sizeof acSerial, "QKSIM%06u", nDevId + 1);
    const std::string strSerial = st.strSerial.empty() ? acSerial : st.strSerial;
    o.AddMember("dev_id", nDevId, oAlloc);
    o.AddMember("board_type", BoardTypeOf(st.eFamily), oAlloc);
    o.AddMember("card_type", rapidjson::Value(strType.c_str(), oAlloc), oAlloc);
    o.AddMember("serial", rapidjson::Value(strSerial.c_str(), oAlloc), oAlloc);
    o.AddMember("dies", st.nDies, oAlloc);
    o.AddMember("pci_functions", st.nPciFunctions, oAlloc);
    o.AddMember("vfs", st.nVfs, oAlloc);
    o.AddMember("card_status", st.nCardStatus, oAlloc);
    o.AddMember("work_mode", st.nWorkMode, oAlloc);
    return o;
}

std::optional<T_SIM_HOST_DESC> T_SIM_HOST_DESC::Preset(const std::string& strName, uint32_t nCards)
{
    T_SIM_CARD_DESC stCard;
    if (strName == "kx100")
    {
        stCard.eFamily = EBoardFamily::KX100;
        stCard.nDies = 1;
    }
    else if (strName == "kw100")
    {
        stCard.eFamily = EBoardFamily::KW100;
        stCard.nDies = 2;
    }
    else
        return CardSetPreset(strName, nCards);
    T_SIM_HOST_DESC st;
    for (uint32_t i = 0; i < nCards; ++i)
        st.vCards.push_back(stCard);
    return st;
}

std::string DieMemoryName(uint32_t nSeq)
{
    return "mem/die" + std::to_string(nSeq) + ".mem";
}

std::string DieMemoryPath(const std::string& strDir, uint32_t nSeq)
{
    return strDir + "/" + DieMemoryName(nSeq);
}

CSimFileLock::CSimFileLock(const std::string& strDir, const std::string& strRel)
    : m_oFd(OpenBelowHost(strDir, strRel, O_RDWR | O_CREAT | O_NONBLOCK))
{
    // The stop signals are taken without SA_RESTART: a stop that comes while another process holds
    // the lock interrupts the wait, which must not pass for a lock that cannot be had.
    while (m_oFd.IsOpen() && ::flock(m_oFd.Get(), LOCK_EX) != 0)
        if (errno != EINTR)
            m_oFd.Reset();
}

CSimHost::CSimHost(std::string strDir) : m_strDir(std::move(strDir)) {}

CSimHost::~CSimHost() = default;

int CSimHost::Create(const std::string& strDir, const T_SIM_HOST_DESC& stDesc, std::string& strError)
{
    rapidjson::Document oDoc(rapidjson::kObjectType);
    auto& oAlloc = oDoc.GetAllocator();
    rapidjson::Value oVersion(rapidjson::kArrayType);
    for (const uint32_t n : stDesc.anVersion)
        oVersion.PushBack(n, oAlloc);
    oDoc.AddMember("driver_version", oVersion, oAlloc);
    oDoc.AddMember("capability", static_cast<uint64_t>(stDesc.nCapability), oAlloc);
    rapidjson::Value oCards(rapidjson::kArrayType);
    for (size_t i = 0; i < stDesc.vCards.size(); ++i)
        oCards.PushBack(CardDescJson(stDesc.vCards[i], static_cast<uint32_t>(i), oAlloc), oAlloc);
    oDoc.AddMember("cards", oCards, oAlloc);
    oDoc.AddMember("faults", rapidjson::Value(rapidjson::kArrayType), oAlloc);
    oDoc.AddMember("next_fault_id", 1, oAlloc);

    CSimConfig oCfg;
    oCfg.Doc().CopyFrom(oDoc, oCfg.Doc().GetAllocator());
    if (!oCfg.Refresh(strError))
        return -EINVAL;

    // An empty name would put the files at the top of the file system. Whatever else the directory
    // holds is left alone: only the dies' files are removed, and nothing is written through a link.
    if (strDir.empty())
    {
        strError = "an empty name is no directory";
        return -EINVAL;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(strDir, ec);
    for (const char* pcSub : {"dev", "mem"})
    {
        const CUniqueFd oTop(::open(strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!oTop.IsOpen() || (::mkdirat(oTop.Get(), pcSub, 0755) != 0 && errno != EEXIST))
        {
            strError = "cannot create " + strDir + "/" + pcSub + ": " + std::strerror(errno);
            return -EIO;
        }
    }
    // A host replaced in place must not keep old die memory: remove the files before writing anew.
    if (const int nRet = RemoveDieFiles(strDir); nRet != 0)
    {
        strError = "cannot empty " + strDir + "/mem: " + std::strerror(-nRet);
        return nRet;
    }

    CHostFileLock oLock(strDir);
    if (const int nRet = WriteFileAtomic(ConfigPath(strDir), oCfg.ToJson()); nRet != 0)
    {
        strError = "cannot write host.json";
        return nRet;
    }
    // The state file starts zeroed with an initialised process-shared robust mutex.
    const std::string strState = StatePath(strDir);
    const std::string strStateTmp = strState + ".tmp";
    {
        // Made anew, never opened through what stands at the name (a link, a FIFO); the host is locked.
        ::unlink(strStateTmp.c_str());
        const CUniqueFd oFd(::open(strStateTmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!oFd.IsOpen() || ::ftruncate(oFd.Get(), sizeof(T_SIM_STATE)) != 0)
        {
            strError = "cannot write state.bin";
            return -errno;
        }
        const CMapping oMap = CMapping::Map(oFd.Get(), sizeof(T_SIM_STATE), PROT_READ | PROT_WRITE);
        if (!oMap.IsMapped())
            return -errno;
        auto* pState = static_cast<T_SIM_STATE*>(oMap.Get());
        pthread_mutexattr_t stAttr;
        ::pthread_mutexattr_init(&stAttr);
        ::pthread_mutexattr_setpshared(&stAttr, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&stAttr, PTHREAD_MUTEX_ROBUST);
        ::pthread_mutex_init(&pState->mtx, &stAttr);
        ::pthread_mutexattr_destroy(&stAttr);
        pState->nGeneration = 1;
        pState->nVersion = QK_SIM_STATE_VERSION;
        pState->nMagic = QK_SIM_STATE_MAGIC;
    }
    MarkReplaced(strDir);
    if (std::rename(strStateTmp.c_str(), strState.c_str()) != 0)
        return -errno;
    for (const T_SIM_DIE& stDie : oCfg.Dies())
    {
        CSimDieMemory oMem;
        if (const int nRet = oMem.Open(strDir, DieMemoryName(stDie.nSeq), true); nRet != 0)
        {
            strError = "cannot create die memory";
            return nRet;
        }
    }
    if (!CUniqueFd(OpenBelowHost(strDir, "dev/qktools", O_RDWR | O_CREAT | O_NONBLOCK)).IsOpen())
    {
        strError = "cannot create " + MainNodePath(strDir) + ": " + std::strerror(errno);
        return -EIO;
    }
    // The firmware's dictionary goes with the host, so that a collector can translate its trace ids.
    if (const int nRet = WriteTraceDict(strDir); nRet != 0)
    {
        strError = "cannot write " + TraceDictPath(strDir);
        return nRet;
    }
    Forget(strDir);
    return 0;
}

std::shared_ptr<CSimHost> CSimHost::Attach(const std::string& strDir, std::string* pstrWhy)
{
    std::string strWhy;
    auto pHost = AttachOrWhy(strDir, strWhy);
    if (!pHost && pstrWhy)
        *pstrWhy = strWhy;
    return pHost;
}

std::shared_ptr<CSimHost> CSimHost::AttachOrWhy(const std::string& strDir, std::string& strWhy)
{
    struct stat stState;
    if (StatBelowHost(strDir, "state.bin", stState) != 0)
    {
        // A directory that holds nothing at all is said to lack its host.json.
        const int nErr = errno;
        strWhy = ConfigProblem(strDir);
        if (strWhy.empty())
            strWhy = std::string("state.bin: ") + std::strerror(nErr);
        errno = nErr;
        return nullptr;
    }
    std::lock_guard lk(g_mtxHosts);
    if (const auto it = g_mapHosts.find(strDir); it != g_mapHosts.end())
    {
        if (it->second->m_nStateIno == static_cast<uint64_t>(stState.st_ino))
            return it->second;
        g_mapHosts.erase(it);   // recreated under the same name
    }
    std::shared_ptr<CSimHost> pHost(new CSimHost(strDir));
    if (const int nRet = pHost->Load(strWhy); nRet != 0)
    {
        errno = -nRet;
        return nullptr;
    }
    pHost->m_nStateIno = static_cast<uint64_t>(stState.st_ino);
    g_mapHosts[strDir] = pHost;
    return pHost;
}

std::shared_ptr<CSimHost> CSimHost::AttachKnown(const std::string& strDir)
{
    {
        std::lock_guard lk(g_mtxHosts);
        if (const auto it = g_mapHosts.find(strDir);
            it != g_mapHosts.end() && __atomic_load_n(&it->second->m_pState->nReplaced, __ATOMIC_ACQUIRE) == 0)
            return it->second;
    }
    return Attach(strDir);
}

void CSimHost::Forget(const std::string& strDir)
{
    std::lock_guard lk(g_mtxHosts);
    g_mapHosts.erase(strDir);
}

int CSimHost::Load(std::string& strWhy)
{
    if (strWhy = ConfigProblem(m_strDir); !strWhy.empty())
        return -EINVAL;
    const CUniqueFd oFd(OpenBelowHost(m_strDir, "state.bin", O_RDWR | O_NONBLOCK));
    struct stat st;
    if (!oFd.IsOpen() || ::fstat(oFd.Get(), &st) != 0)
    {
        const int nErr = errno;
        strWhy = std::string("state.bin: ") + std::strerror(nErr);
        return -nErr;
    }
    if (const std::string str = StateFileProblem(st); !str.empty())
    {
        strWhy = "state.bin: " + str;
        return -EINVAL;
    }
    m_oState = MapHostFile(oFd.Get(), sizeof(T_SIM_STATE), 0, this);
    if (!m_oState.IsMapped())
    {
        const int nErr = errno;
        strWhy = std::string("state.bin: ") + std::strerror(nErr);
        return -nErr;
    }
    m_pState = static_cast<T_SIM_STATE*>(m_oState.Get());
    if (m_pState->nMagic != QK_SIM_STATE_MAGIC || m_pState->nVersion != QK_SIM_STATE_VERSION)
    {
        strWhy = "state.bin: not the state of a host of this simulator";
        return -EINVAL;
    }
    struct stat stNode;
    if (StatBelowHost(m_strDir, "dev/qktools", stNode) == 0)
        m_nNodeIno = static_cast<uint64_t>(stNode.st_ino);
    const auto pCfg = Config();
    if (!pCfg)
    {
        strWhy = "host.json: changed while it was read";
        return -EINVAL;
    }
    for (const T_SIM_DIE& stDie : pCfg->Dies())
    {
        if (const std::string str = DieMemoryProblem(m_strDir, stDie.nSeq); !str.empty())
        {
            strWhy = "mem/die" + std::to_string(stDie.nSeq) + ".mem: " + str;
            return -EINVAL;
        }
    }
    return 0;
}

std::shared_ptr<const CSimConfig> CSimHost::Config()
{
    const uint64_t nGen = __atomic_load_n(&m_pState->nGeneration, __ATOMIC_ACQUIRE);
    std::lock_guard lk(m_mtxConfig);
    if (m_pConfig && nGen == m_nGeneration)
        return m_pConfig;
    std::string strJson;
    std::string strError;
    auto pCfg = std::make_shared<CSimConfig>();
    if (ReadFile(m_strDir, "host.json", strJson, strError) != 0 || !pCfg->Parse(strJson, strError))
        return m_pConfig;   // keep the last good view; a fresh host has none and fails to attach
    // A die added by a rewrite gets its memory file on first use.
    m_pConfig = std::move(pCfg);
    m_nGeneration = nGen;
    return m_pConfig;
}

int CSimHost::UpdateConfig(const std::function<void(CSimConfig&)>& fnEdit)
{
    CHostFileLock oLock(m_strDir);
    if (!oLock.Ok())
        return -errno;
    std::string strJson;
    std::string strError;
    CSimConfig oCfg;
    if (const int nRet = ReadFile(m_strDir, "host.json", strJson); nRet != 0)
        return nRet;
    if (!oCfg.Parse(strJson, strError))
        return -EINVAL;
    fnEdit(oCfg);
    if (!oCfg.Refresh(strError))
        return -EINVAL;
    if (const int nRet = WriteFileAtomic(ConfigPath(m_strDir), oCfg.ToJson()); nRet != 0)
        return nRet;
    __atomic_add_fetch(&m_pState->nGeneration, 1, __ATOMIC_ACQ_REL);
    return 0;
}

uint32_t CSimHost::AddFault(const T_SIM_FAULT& stFault)
{
    uint32_t nId = 0;
    UpdateConfig([&](CSimConfig& oCfg) { nId = oCfg.AddFault(stFault); });
    return nId;
}

int CSimHost::ClearFaults()
{
    return UpdateConfig([](CSimConfig& oCfg) { oCfg.ClearFaults(); });
}

uint64_t CSimHost::FaultFired(uint32_t nId)
{
    LockState();
    uint64_t nFired = 0;
    for (const T_SIM_FAULT_COUNTER& stC : m_pState->astFault)
        if (stC.nId == nId && nId != 0)
            nFired = stC.nFired;
    UnlockState();
    return nFired;
}

void CSimHost::LockState()
{
    if (::pthread_mutex_lock(&m_pState->mtx) == EOWNERDEAD)
        ::pthread_mutex_consistent(&m_pState->mtx);   // counters of a dead process are still sound
}

std::optional<T_SIM_FAULT> CSimHost::FireFault(const CSimConfig& oCfg, const char* pcKind, uint32_t nCode,
                                               std::optional<uint32_t> onDieIndex, std::optional<uint32_t> onCmd,
                                               std::optional<uint32_t> onFlag, const std::string& strPath,
                                               size_t nBlock)
{
    std::optional<T_SIM_FAULT> oFired;
    bool bLocked = false;
    for (const T_SIM_FAULT& st : oCfg.Faults())
    {
        if (st.strKind != pcKind || (st.nCode != 0 && st.nCode != nCode))
            continue;
        if (!st.strPath.empty() && st.strPath != strPath)
            continue;
        if (st.onDieIndex && (!onDieIndex || (*st.onDieIndex & 0xFFFFFF) != (*onDieIndex & 0xFFFFFF)))
            continue;
        if (st.onCmd && (!onCmd || *st.onCmd != *onCmd))
            continue;
        if (st.onFlag && (!onFlag || *st.onFlag != *onFlag))
            continue;
        if (st.strKind == "field" && (nBlock < sizeof(int32_t) || st.nOffset > nBlock - sizeof(int32_t)))
        {
            SayFieldOutside(st, nCode, nBlock);
            continue;
        }
        if (!bLocked)
        {
            LockState();
            bLocked = true;
        }
        T_SIM_FAULT_COUNTER* pCounter = nullptr;
        for (T_SIM_FAULT_COUNTER& stC : m_pState->astFault)
        {
            if (stC.nId == st.nId && st.nId != 0)
            {
                pCounter = &stC;
                break;
            }
        }
        if (!pCounter)
        {
            // Reuse the slot least recently armed: ids only grow, so the smallest id is the oldest.
            pCounter = &m_pState->astFault[0];
            for (T_SIM_FAULT_COUNTER& stC : m_pState->astFault)
                if (stC.nId < pCounter->nId)
                    pCounter = &stC;
            *pCounter = T_SIM_FAULT_COUNTER{st.nId, 0, 0, 0};
        }
        const uint64_t nMatch = ++pCounter->nMatches;
        if (nMatch <= st.nAfter || oFired)
            continue;
        const uint64_t nNth = nMatch - st.nAfter;
        bool bFire = false;
        if (st.strWhen == "once")
            bFire = nNth == 1;
        else if (st.strWhen == "every")
            bFire = nNth % st.nEvery == 0;
        else
            bFire = true;
        if (bFire)
        {
            ++pCounter->nFired;
            oFired = st;
        }
    }
    if (bLocked)
        UnlockState();
    return oFired;
}

CSimDieMemory* CSimHost::DieMemory(uint32_t nSeq)
{
    std::lock_guard lk(m_mtxDies);
    if (m_vDies.size() <= nSeq)
        m_vDies.resize(nSeq + 1);
    if (!m_vDies[nSeq])
    {
        auto pMem = std::make_unique<CSimDieMemory>();
        struct stat st;
        const bool bCreate = StatBelowHost(m_strDir, DieMemoryName(nSeq), st) != 0;   // a die plugged in after create
        if (pMem->Open(m_strDir, DieMemoryName(nSeq), bCreate) != 0)
            return nullptr;
        m_vDies[nSeq] = std::move(pMem);
    }
    return m_vDies[nSeq].get();
}

int CSimHost::ReadCard(const T_SIM_DIE& stDie, uint64_t nAddr, void* pvDst, size_t nLen)
{
    if (nAddr > QK_SIM_CARD_SPACE || nLen > QK_SIM_CARD_SPACE - nAddr)
        return -EFAULT;
    CSimDieMemory* pMem = DieMemory(stDie.nSeq);
    return pMem ? pMem->Read(nAddr, pvDst, nLen) : -EIO;
}

int CSimHost::WriteCard(const T_SIM_DIE& stDie, uint64_t nAddr, const void* pvSrc, size_t nLen)
{
    if (nAddr > QK_SIM_CARD_SPACE || nLen > QK_SIM_CARD_SPACE - nAddr)
        return -EFAULT;
    CSimDieMemory* pMem = DieMemory(stDie.nSeq);
    return pMem ? pMem->Write(nAddr, pvSrc, nLen) : -EIO;
}

int CSimHost::SetShareMemory(uint32_t nSeq, const void* pvData, uint32_t nLen)
{
    CSimDieMemory* pMem = DieMemory(nSeq);
    if (!pMem)
        return -EIO;
    if (nLen > QK_SIM_SHM_SIZE - 4)
        return -EINVAL;
    const int32_t nLength = static_cast<int32_t>(nLen);
    if (const int nRet = pMem->Write(QK_SIM_SHM_AT + 4, pvData, nLen); nRet != 0)
        return nRet;
    if (const int nRet = pMem->Write(QK_SIM_SHM_AT, &nLength, sizeof nLength); nRet != 0)
        return nRet;
    const uint32_t nStored = 1;
    return pMem->Write(QK_SIM_DRV_AT + QK_SIM_DRV_SHM_STORED, &nStored, sizeof nStored);
}

int CSimHost::SetResetEvents(uint32_t nSeq, const std::vector<T_RESET_EVENT>& vEvents)
{
    CSimDieMemory* pMem = DieMemory(nSeq);
    if (!pMem)
        return -EIO;
    if (vEvents.size() > QK_RESET_EVENT_MAX)
        return -EINVAL;
    T_RESET_EVENT_LIST stList{};
    stList.count = static_cast<uint32_t>(vEvents.size());
    if (!vEvents.empty())
        std::memcpy(stList.entries, vEvents.data(), vEvents.size() * sizeof(T_RESET_EVENT));
    return pMem->Write(QK_SIM_DRV_AT + QK_SIM_DRV_RESET_EVENTS, &stList, sizeof stList);
}

uint64_t CSimHost::NextTick(uint32_t nSeq)
{
    CSimDieMemory* pMem = DieMemory(nSeq);
    uint8_t* p = pMem ? pMem->Span(QK_SIM_DRV_AT + QK_SIM_DRV_TICK, 8) : nullptr;
    if (!p)
        return 0;
    return __atomic_add_fetch(reinterpret_cast<uint64_t*>(p), 1, __ATOMIC_RELAXED);
}

void CSimHost::Journal(const T_SIM_JOURNAL& stEntry)
{
    LockState();
    T_SIM_CODE_COUNT* pSlot = nullptr;
    for (T_SIM_CODE_COUNT& st : m_pState->astCode)
    {
        if (st.nCode == stEntry.nCode || st.nCode == 0)
        {
            pSlot = &st;
            break;
        }
    }
    if (pSlot)
    {
        pSlot->nCode = stEntry.nCode;
        ++pSlot->nCount;
    }
    const uint64_t nSeq = m_pState->nJournalSeq++;
    T_SIM_JOURNAL& stSlot = m_pState->astJournal[nSeq % QK_SIM_JOURNAL_SIZE];
    stSlot = stEntry;
    stSlot.nSeq = nSeq;
    UnlockState();
}

uint64_t CSimHost::RequestCount(uint32_t nCode)
{
    LockState();
    uint64_t n = 0;
    for (const T_SIM_CODE_COUNT& st : m_pState->astCode)
        if (st.nCode == nCode)
            n = st.nCount;
    UnlockState();
    return n;
}

uint64_t CSimHost::FiredCount(uint32_t nId)
{
    LockState();
    uint64_t n = 0;
    for (const T_SIM_FAULT_COUNTER& st : m_pState->astFault)
        if (st.nId == nId && nId != 0)
            n = st.nFired;
    UnlockState();
    return n;
}

uint64_t CSimHost::JournalSeq()
{
    LockState();
    const uint64_t n = m_pState->nJournalSeq;
    UnlockState();
    return n;
}

std::vector<T_SIM_JOURNAL> CSimHost::JournalSince(uint64_t nSeq)
{
    std::vector<T_SIM_JOURNAL> v;
    LockState();
    const uint64_t nEnd = m_pState->nJournalSeq;
    uint64_t nFrom = nSeq;
    if (nEnd > QK_SIM_JOURNAL_SIZE && nFrom < nEnd - QK_SIM_JOURNAL_SIZE)
        nFrom = nEnd - QK_SIM_JOURNAL_SIZE;
    for (uint64_t n = nFrom; n < nEnd; ++n)
        v.push_back(m_pState->astJournal[n % QK_SIM_JOURNAL_SIZE]);
    UnlockState();
    return v;
}

uint32_t CSimHost::BumpCardChangeCount()
{
    return __atomic_add_fetch(&m_pState->nCardChangeCount, 1, __ATOMIC_ACQ_REL);
}

void CSimHost::AddDriverTime(uint64_t nNs)
{
    __atomic_add_fetch(&m_pState->nDriverNs, nNs, __ATOMIC_RELAXED);
}

uint64_t CSimHost::DriverTime()
{
    return __atomic_load_n(&m_pState->nDriverNs, __ATOMIC_RELAXED);
}

bool CSimHost::Lost(std::string& strWhy)
{
    if (FileCutCount() == 0)
        return false;
    if (OwnerCut(this))
    {
        strWhy = "state.bin: " + CutFileNow(StatePath(m_strDir), StateFileProblem);
        return true;
    }
    std::lock_guard lk(m_mtxDies);
    for (uint32_t nSeq = 0; nSeq < m_vDies.size(); ++nSeq)
    {
        if (m_vDies[nSeq] && m_vDies[nSeq]->Cut())
        {
            strWhy = "mem/die" + std::to_string(nSeq) + ".mem: " +
                     CutFileNow(DieMemoryPath(m_strDir, nSeq), DieMemoryFileProblem);
            return true;
        }
    }
    return false;
}

uint32_t CSimHost::CardChangeCount()
{
    return __atomic_load_n(&m_pState->nCardChangeCount, __ATOMIC_ACQUIRE);
}

} // namespace qktools::sim
