#include "ConditionVariable.h"

#include <chrono>
#include <system_error>
#include <thread>

void CConditionVariable::Notify()
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bNotified = true;
    }
    m_cv.notify_one();
}

void CConditionVariable::Wait()
{
    std::unique_lock<std::mutex> lk(m_mtx);
    m_cv.wait(lk, [this] { return m_bNotified; });
}

int CConditionVariable::WaitFor(int nSeconds)
{
    std::unique_lock<std::mutex> lk(m_mtx);
    // A steady deadline: a wall-clock step must neither cut the wait short nor stretch it.
    const bool bGiven = m_cv.wait_for(lk, std::chrono::seconds(nSeconds > 0 ? nSeconds : 0), [this] { return m_bNotified; });
    return bGiven ? 0 : -1;
}

void CTimelineContext::NotifyStartSignal()
{
    if (m_pStartSignal)
        m_pStartSignal->Notify();
}

int CTimelineContext::WaitStartSignal(int nSeconds)
{
    return m_pStartSignal ? m_pStartSignal->WaitFor(nSeconds) : -1;
}

int StartTimelineThread(std::function<void(std::shared_ptr<CConditionVariable>)> fnThread, int nSeconds)
{
    auto pSignal = std::make_shared<CConditionVariable>();
    try
    {
        std::thread(std::move(fnThread), pSignal).detach();
    }
    catch (const std::system_error&)
    {
        return -1;
    }
    return pSignal->WaitFor(nSeconds);
}
