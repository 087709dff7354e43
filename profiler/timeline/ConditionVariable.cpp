#include "ConditionVariable.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "CollectorSink.h"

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
        // The thread counts as alive until its closure is gone: the closure may hold the last share
        // of a die and with it the die's channel, which must close before the de-init returns.
        std::thread([fn = std::move(fnThread), pSignal, pAlive = std::make_unique<CCollectorThreadGuard>()]() mutable {
            fn(pSignal);
            fn = nullptr;
            pAlive.reset();
        }).detach();
    }
    catch (const std::system_error&)
    {
        return -1;
    }
    return pSignal->WaitFor(nSeconds);
}
