#include "driver/DmaBufCache.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace qktools {

CDmaBuf::CDmaBuf(CDmaBuf&& oOther) noexcept
    : m_oFd(std::move(oOther.m_oFd)), m_oMap(std::move(oOther.m_oMap)), m_nSize(std::exchange(oOther.m_nSize, 0)),
      m_nDieIndex(oOther.m_nDieIndex), m_nEpoch(oOther.m_nEpoch)
{
}

CDmaBuf& CDmaBuf::operator=(CDmaBuf&& oOther) noexcept
{
    if (this != &oOther)
    {
        Reset();
        m_oFd = std::move(oOther.m_oFd);
        m_oMap = std::move(oOther.m_oMap);
        m_nSize = std::exchange(oOther.m_nSize, 0);
        m_nDieIndex = oOther.m_nDieIndex;
        m_nEpoch = oOther.m_nEpoch;
    }
    return *this;
}

void CDmaBuf::Adopt(int nFd, size_t nSize, uint32_t nDieIndex) noexcept
{
    const uint64_t nEpoch = m_nEpoch;
    Reset();
    m_oFd.Reset(nFd);
    m_nSize = nSize;
    m_nDieIndex = nDieIndex;
    m_nEpoch = nEpoch;
}

bool CDmaBuf::Map() noexcept
{
    if (!m_oMap.IsMapped())
        m_oMap = CPortMapping::Map(m_oFd.Get(), m_nSize, PROT_READ | PROT_WRITE);
    return m_oMap.IsMapped();
}

void CDmaBuf::Reset() noexcept
{
    m_oMap.Reset();
    m_oFd.Reset();
    m_nSize = 0;
}

CDmaBufCache::CDmaBufCache()
{
    // A child of fork gets copies of the descriptors and mappings, not buffers of its own to
    // share with the parent: it must not use them, and a fork while another thread holds the
    // lock must not leave the child's copy of the lock taken.
    ::pthread_atfork(LockForFork, UnlockInParent, UnlockInChild);
}

void CDmaBufCache::LockForFork() noexcept
{
    GetInstance()->m_mtx.lock();
}

void CDmaBufCache::UnlockInParent() noexcept
{
    GetInstance()->m_mtx.unlock();
}

void CDmaBufCache::UnlockInChild() noexcept
{
    CDmaBufCache* p = GetInstance();
    ++p->m_nEpoch;   // the copies are released at the child's next Take, outside this handler
    p->m_mtx.unlock();
}

CDmaBuf CDmaBufCache::Take(uint32_t nDieIndex, size_t nSize) noexcept
{
    CDmaBuf oOut;
    std::lock_guard lk(m_mtx);
    oOut.m_nEpoch = m_nEpoch;
    // Only a child of fork finds buffers of an earlier epoch here: its copies, released now.
    std::erase_if(m_vIdle, [this](const CDmaBuf& o) { return o.m_nEpoch != m_nEpoch; });
    auto itBest = m_vIdle.end();
    for (auto it = m_vIdle.begin(); it != m_vIdle.end(); ++it)
        if (it->m_nDieIndex == nDieIndex && it->m_nSize >= nSize && (itBest == m_vIdle.end() || it->m_nSize < itBest->m_nSize))
            itBest = it;
    if (itBest != m_vIdle.end())
    {
        oOut = std::move(*itBest);
        m_vIdle.erase(itBest);
    }
    return oOut;
}

void CDmaBufCache::Give(CDmaBuf&& oBuf) noexcept
{
    CDmaBuf oRelease;   // released after the lock
    if (!oBuf.IsMapped() || oBuf.m_nSize > kMaxKeptSize)
    {
        oRelease = std::move(oBuf);
        return;
    }
    std::lock_guard lk(m_mtx);
    if (oBuf.m_nEpoch != m_nEpoch)
    {
        oRelease = std::move(oBuf);
        return;
    }
    // At the die's limit the smallest idle buffer makes room: the larger one serves every span.
    auto itSmallest = m_vIdle.end();
    size_t nOfDie = 0;
    for (auto it = m_vIdle.begin(); it != m_vIdle.end(); ++it)
    {
        if (it->m_nDieIndex != oBuf.m_nDieIndex)
            continue;
        ++nOfDie;
        if (itSmallest == m_vIdle.end() || it->m_nSize < itSmallest->m_nSize)
            itSmallest = it;
    }
    if (nOfDie >= kKeptPerDie)
    {
        if (itSmallest->m_nSize > oBuf.m_nSize)
        {
            oRelease = std::move(oBuf);
            return;
        }
        oRelease = std::move(*itSmallest);
        m_vIdle.erase(itSmallest);
    }
    try
    {
        m_vIdle.push_back(std::move(oBuf));
    }
    catch (...)
    {
        // No room for the list: the caller's object still holds the buffer and releases it.
    }
}

void CDmaBufCache::DropAll() noexcept
{
    std::vector<CDmaBuf> vRelease;   // released after the lock
    std::lock_guard lk(m_mtx);
    ++m_nEpoch;
    vRelease.swap(m_vIdle);
}

size_t CDmaBufCache::IdleCount()
{
    std::lock_guard lk(m_mtx);
    return m_vIdle.size();
}

} // namespace qktools
