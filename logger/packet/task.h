#pragma once

#include <cstdint>

#include "log/Owners.h"

/// One unit of work of the collector's workers. The creation time, then the sequence number,
/// orders a worker's queue; the priority picks the worker (a chunk task's priority is its
/// global core index).
/// A task travels by pointer and leaves the system through Destroy.
class CTask
{
public:
    /// Takes ownership of pvData and pcName (both malloc'd, or null).
    CTask(int nPriority, void* pvData, char* pcName);
    virtual ~CTask();
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;

    /// Deletes the task through its virtual destructor.
    virtual void Destroy();
    virtual void Run() = 0;

    /// Deletes pTask; a null task is ignored.
    static void DestroyTask(CTask* pTask) noexcept;

    /// Wall clock in whole milliseconds since the epoch.
    static int64_t CurrentTimeMillis();

    /// Keeps a copy of pcName (null clears the name).
    void SetTaskName(const char* pcName);
    /// Changes nothing; a null pointer is logged.
    void SetProcessData(void* pvData);

    int64_t GetCreateTime() const noexcept { return m_lCreateTime; }
    /// Construction order over the process: tasks made in one millisecond keep it.
    uint64_t GetSeq() const noexcept { return m_nSeq; }
    int GetPriority() const noexcept { return m_nPriority; }
    const char* GetTaskName() const noexcept { return m_pcTaskName.get(); }
    void* GetProcessData() const noexcept { return m_pvProcessData.get(); }

    /// Bytes of the core's log that are gone when this task is dropped unrun: its own data
    /// and the loss it already carries. 0 for tasks that carry no log data.
    virtual int64_t GetDroppedBytes() const noexcept { return 0; }
    /// Of those, the task's own data: the loss it carries was reported where it arose.
    virtual int64_t GetDataBytes() const noexcept { return 0; }
    /// Adds to the loss reported just before this task's data.
    virtual void AddLostLen(int64_t /*nBytes*/) noexcept {}

protected:
    int64_t m_lCreateTime;   // never earlier than that of a task constructed before
    int m_nPriority;

private:
    uint64_t m_nSeq;
    qktools::MallocPtr<char> m_pcTaskName;
    qktools::MallocPtr<void> m_pvProcessData;
};
