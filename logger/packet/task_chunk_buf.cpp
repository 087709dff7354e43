#include "packet/task_chunk_buf.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "logger_log.h"

namespace {

constexpr size_t kHeadRoom = 16;   // the chunk head before the span
constexpr int kMinShift = 12;      // rooms of 4 KiB of span and up
constexpr int kMaxShift = 20;      // ... to one ring, 1 MiB
constexpr size_t kClasses = kMaxShift - kMinShift + 1;

constexpr size_t ClassCapacity(size_t nClass) noexcept
{
    return kHeadRoom + (size_t{1} << (kMinShift + nClass));
}

/// The smallest class that holds nBytes, or kClasses when none does.
constexpr size_t ClassOf(size_t nBytes) noexcept
{
    size_t nClass = 0;
    while (nClass < kClasses && ClassCapacity(nClass) < nBytes)
        ++nClass;
    return nClass;
}
static_assert(ClassOf(1) == 0 && ClassOf(kHeadRoom + 4096) == 0 && ClassOf(kHeadRoom + 4097) == 1);
static_assert(ClassOf(kHeadRoom + 0x100000) == kClasses - 1 && ClassOf(kHeadRoom + 0x100001) == kClasses);

class CFreeList
{
public:
    uint8_t* Take(size_t nClass) noexcept
    {
        std::lock_guard lk(m_mtx);
        std::vector<uint8_t*>& vec = m_avecFree[nClass];
        if (vec.empty())
            return nullptr;
        uint8_t* puc = vec.back();   // the last given back: its pages are likely still warm
        vec.pop_back();
        m_nKept -= ClassCapacity(nClass);
        return puc;
    }
    /// @return false when the room is not kept (the caller frees it).
    bool Give(uint8_t* puc, size_t nClass) noexcept
    {
        try
        {
            std::lock_guard lk(m_mtx);
            if (m_nKept + ClassCapacity(nClass) > LOG_CHUNK_BUF_KEEP)
                return false;
            m_avecFree[nClass].push_back(puc);
            m_nKept += ClassCapacity(nClass);
            return true;
        }
        catch (...)
        {
            // No memory to keep the chunk: it is freed instead of kept, as when the store is full.
            return false;
        }
    }
    size_t Kept() noexcept
    {
        std::lock_guard lk(m_mtx);
        return m_nKept;
    }
    void Release() noexcept
    {
        std::array<std::vector<uint8_t*>, kClasses> avecFree;
        {
            std::lock_guard lk(m_mtx);
            avecFree.swap(m_avecFree);
            m_nKept = 0;
        }
        for (const std::vector<uint8_t*>& vec : avecFree)
            for (uint8_t* puc : vec)
                std::free(puc);
    }

private:
    std::mutex m_mtx;
    std::array<std::vector<uint8_t*>, kClasses> m_avecFree;
    size_t m_nKept = 0;
};

// Never destroyed: a chunk may be given back by a thread that outlives static destruction.
CFreeList& FreeList() noexcept
{
    static CFreeList* s_pList = new CFreeList;
    return *s_pList;
}

} // namespace

CChunkBuf::CChunkBuf(CChunkBuf&& oOther) noexcept
    : m_pucData(std::exchange(oOther.m_pucData, nullptr)), m_nCapacity(std::exchange(oOther.m_nCapacity, 0))
{
}

CChunkBuf& CChunkBuf::operator=(CChunkBuf&& oOther) noexcept
{
    if (this != &oOther)
    {
        Reset();
        m_pucData = std::exchange(oOther.m_pucData, nullptr);
        m_nCapacity = std::exchange(oOther.m_nCapacity, 0);
    }
    return *this;
}

CChunkBuf CChunkBuf::Take(size_t nBytes) noexcept
{
    const size_t nClass = ClassOf(nBytes);
    if (nBytes == 0 || nClass == kClasses)
        return {};
    uint8_t* puc = FreeList().Take(nClass);
    if (!puc)
    {
        puc = static_cast<uint8_t*>(std::malloc(ClassCapacity(nClass)));
        if (!puc)
            return {};
        LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(puc));
    }
    return CChunkBuf(puc, ClassCapacity(nClass));
}

size_t CChunkBuf::KeptBytes() noexcept
{
    return FreeList().Kept();
}

void CChunkBuf::ReleaseKept() noexcept
{
    FreeList().Release();
}

void CChunkBuf::Reset() noexcept
{
    if (!m_pucData)
        return;
    if (!FreeList().Give(m_pucData, ClassOf(m_nCapacity)))
    {
        LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(m_pucData));
        std::free(m_pucData);
    }
    m_pucData = nullptr;
    m_nCapacity = 0;
}
