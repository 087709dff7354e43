#include "packet/read_chain.h"

#include <utility>

CReadChain::CReadChain(std::function<void()> fnFreed) : m_fnFreed(std::move(fnFreed)) {}

void CReadChain::Queued(uint32_t nCore) noexcept
{
    if (nCore < m_anPending.size())
        ++m_anPending[nCore];
}

void CReadChain::Done(uint32_t nCore, bool bGivenBack) noexcept
{
    if (nCore >= m_anPending.size())
        return;
    if (bGivenBack)
    {
        m_abPassed[nCore] = false;
        ++m_nFreed;
    }
    uint32_t nNow = m_anPending[nCore].load();
    while (nNow > 0 && !m_anPending[nCore].compare_exchange_weak(nNow, nNow - 1))
    {
    }
    // Room the firmware waits for: the poll reads on at once instead of after its pause.
    if (bGivenBack && m_abWaiting[nCore].exchange(false) && m_fnFreed)
    {
        try
        {
            m_fnFreed();
        }
        catch (...)
        {
            // the poll then reads the ring after its pause: late, nothing lost
        }
    }
}

bool CReadChain::Pending(uint32_t nCore) const noexcept
{
    return nCore < m_anPending.size() && m_anPending[nCore].load() > 0;
}

void CReadChain::WaitFreed(uint32_t nCore) noexcept
{
    if (nCore < m_abWaiting.size())
        m_abWaiting[nCore] = true;
}

void CReadChain::Passed(uint32_t nCore, uint32_t nPos) noexcept
{
    if (nCore >= m_abPassed.size() || m_abPassed[nCore])
        return;   // the earliest start not given back is what the card keeps
    m_anPassedAt[nCore] = nPos;
    m_abPassed[nCore] = true;
}

bool CReadChain::CardHolds(uint32_t nCore, uint32_t nStart, uint32_t nCardRead) const noexcept
{
    if (nCardRead == nStart)
        return true;
    return nCore < m_abPassed.size() && m_abPassed[nCore] && m_anPassedAt[nCore] == nCardRead;
}

void CReadChain::BeginGiveBack(uint32_t nCore) noexcept
{
    if (nCore < m_anGiveBackSeq.size())
        ++m_anGiveBackSeq[nCore];
}

void CReadChain::EndGiveBack(uint32_t nCore) noexcept
{
    if (nCore < m_anGiveBackSeq.size())
        ++m_anGiveBackSeq[nCore];
}

uint32_t CReadChain::GiveBackSeq(uint32_t nCore) const noexcept
{
    return nCore < m_anGiveBackSeq.size() ? m_anGiveBackSeq[nCore].load() : 0;
}
