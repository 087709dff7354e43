#pragma once

#include "log/Singleton.h"
#include "threads/thread_pool.h"

/// Creates the collector's thread pool on start and deletes it on stop. Used by the main thread only.
class CThreadManage : public qktools::CSingleton<CThreadManage>
{
public:
    CThreadManage() = default;
    ~CThreadManage() override = default;

    /// Creates the pool and waits up to 101 x 500 ms (50.5 s) for a poll thread to run.
    /// @return 1 when the pool runs; 0 when already initialised, the pool cannot be made, one of
    /// its threads could not be started (no wait then) or no poll thread ran in time (the pool
    /// then stays until DeInit).
    int Init(int nThreadNum, bool bDetach, CLogThreadPool::PollLoop fnPoll = {});
    /// Stops and deletes the pool. @return 1 when an initialised pool was released, 0 otherwise
    /// (a pool left by a failed Init is released all the same).
    int DeInit();
    /// DeInit within the pool's bounds (CLogThreadPool::StopWithin). @return the threads that
    /// had not ended: the pool is then left to them, not deleted (the process is to end without
    /// them); none: the pool is deleted as by DeInit.
    std::vector<T_STUCK_THREAD> DeInitBefore(std::chrono::steady_clock::time_point tUntil,
                                             std::chrono::steady_clock::duration tFileGrace);
    void TerminateAll();

    CLogThreadPool* GetThreadPool() noexcept { return m_pThreadPool; }
    bool IsInitialized() const noexcept { return m_bIsInitialized; }

private:
    CLogThreadPool* m_pThreadPool = nullptr;
    bool m_bIsInitialized = false;
};
