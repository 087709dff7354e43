#include "ConditionVariable.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "CollectorSink.h"
#include "TimelineExit.h"
#include "TraceRingProducer.h"
#include "profiler_app.h"

void CConditionVariable::Notify()
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bNotified = true;
    }
    m_cv.notify_one();
}

void CConditionVariable::GiveUp()
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bGivenUp = true;
    }
    m_cv.notify_one();
}

void CConditionVariable::Wait()
{
    std::unique_lock<std::mutex> lk(m_mtx);
    m_cv.wait(lk, [this] { return m_bNotified || m_bGivenUp; });
}

int CConditionVariable::WaitFor(int nSeconds)
{
    std::unique_lock<std::mutex> lk(m_mtx);
    // A steady deadline: a wall-clock step must neither cut the wait short nor stretch it.
    m_cv.wait_for(lk, std::chrono::seconds(nSeconds > 0 ? nSeconds : 0), [this] { return m_bNotified || m_bGivenUp; });
    return m_bNotified ? 0 : -1;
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

namespace {

// Never destroyed: the exit-time destructors must not take the list from under a late joiner.
struct T_COLLECTOR_THREADS
{
    std::mutex mtx;
    std::vector<std::thread> vThreads;
};

T_COLLECTOR_THREADS& CollectorThreads()
{
    static T_COLLECTOR_THREADS& t = *new T_COLLECTOR_THREADS;
    return t;
}

} // namespace

int StartTimelineThread(std::function<void(std::shared_ptr<CConditionVariable>)> fnThread, int nSeconds)
{
    auto pSignal = std::make_shared<CConditionVariable>();
    try
    {
        // Kept joinable: the closure may hold the last share of a die and with it the die's channel,
        // which must be closed before the de-init returns, not while the process ends.
        T_COLLECTOR_THREADS& t = CollectorThreads();
        std::lock_guard lk(t.mtx);
        t.vThreads.reserve(t.vThreads.size() + 1);
        // A body that ends without the signal (no ring memory, a thread of its own refused) will
        // never give it: the starter need not sit out its wait.
        // Counted before it runs: a fatal end waits for every collector thread that may still emit.
        CollectorThreadBegins();
        try
        {
            t.vThreads.emplace_back([fn = std::move(fnThread), pSignal] {
                fn(pSignal);
                pSignal->GiveUp();
                CollectorThreadEnds();
            });
        }
        catch (...)
        {
            // The count taken above is given back before the failure passes on: a fatal end must not wait for it.
            CollectorThreadEnds();
            throw;
        }
    }
    catch (const std::system_error& e)
    {
        EndRunWithoutThread(e);
        return -1;
    }
    return pSignal->WaitFor(nSeconds);
}

size_t JoinCollectorThreads()
{
    T_COLLECTOR_THREADS& t = CollectorThreads();
    size_t nJoined = 0;
    for (;;)
    {
        std::vector<std::thread> vThreads;
        {
            std::lock_guard lk(t.mtx);
            vThreads.swap(t.vThreads);
        }
        if (vThreads.empty())
            return nJoined;
        // Every producer reads the run flag at each pass and is woken for it; a consumer then
        // ends with what its producer left in its ring, no more.
        ProfilerApp::GetInstance()->ClearRunFlag();
        die_trace_passes::WakeAll();   // an idle die's producers need not sit out their pause
        for (std::thread& o : vThreads)
            if (o.joinable())
                o.join();
        nJoined += vThreads.size();
    }
}
