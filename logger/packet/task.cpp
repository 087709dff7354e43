#include "packet/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "logger_log.h"

namespace {

std::atomic<uint64_t> s_nNextSeq{0};
std::atomic<int64_t> s_lLastCreateTime{INT64_MIN};

// The wall clock, except that a clock set back does not put a task before one made earlier:
// the queues would then run a core's later chunk first.
int64_t NextCreateTime()
{
    const int64_t lNow = CTask::CurrentTimeMillis();
    int64_t lLast = s_lLastCreateTime.load();
    while (lNow > lLast && !s_lLastCreateTime.compare_exchange_weak(lLast, lNow))
    {
    }
    return std::max(lNow, lLast);
}

} // namespace

// The time first, then the number: a core's tasks, made one after the other on its poll
// thread, have both in the same order.
CTask::CTask(int nPriority, void* pvData, char* pcName)
    : m_lCreateTime(NextCreateTime()), m_nPriority(nPriority), m_nSeq(s_nNextSeq.fetch_add(1)), m_pcTaskName(pcName),
      m_pvProcessData(pvData)
{
    LOGGER_LOG(qktools::WARN, " new class = %p m_nPriority = %lld", static_cast<void*>(this),
               static_cast<long long>(m_nPriority));
}

CTask::~CTask()
{
    for (void* pv : {static_cast<void*>(m_pcTaskName.get()), m_pvProcessData.get()})
    {
        if (pv)
            LOGGER_LOG(qktools::INFO, " free var ptr = %p", pv);
    }
    LOGGER_LOG(qktools::DEBUG, " ~CTask.");
    LOGGER_LOG(qktools::WARN, " delete class = %p", static_cast<void*>(this));
}

void CTask::Destroy()
{
    delete this;
}

void CTask::DestroyTask(CTask* pTask) noexcept
{
    if (pTask)
        pTask->Destroy();
}

int64_t CTask::CurrentTimeMillis()
{
    const auto tNow = std::chrono::system_clock::now().time_since_epoch();
    const int64_t lMs = std::chrono::duration_cast<std::chrono::milliseconds>(tNow).count();
    LOGGER_LOG(qktools::TRACE, " CurrentTimeMillis timems = [%ld].", static_cast<long>(lMs));
    return lMs;
}

void CTask::SetTaskName(const char* pcName)
{
    if (m_pcTaskName)
    {
        LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(m_pcTaskName.get()));
        m_pcTaskName.reset();
    }
    if (!pcName)
        return;
    const size_t nLen = std::strlen(pcName);
    m_pcTaskName.reset(static_cast<char*>(std::calloc(nLen + 5, 1)));
    if (!m_pcTaskName)
        return;
    LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(m_pcTaskName.get()));
    std::memcpy(m_pcTaskName.get(), pcName, nLen);
}

void CTask::SetProcessData(void* pvData)
{
    if (!pvData)
        LOGGER_LOG(qktools::ERROR, " pData is null");
}
