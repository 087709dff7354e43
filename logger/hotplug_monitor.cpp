#include "hotplug_monitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "device/DeviceFileManage.h"
#include "logger_facade.h"
#include "logger_log.h"
#include "logger_signal.h"

namespace {

constexpr auto kWatchPause = std::chrono::seconds(1);

/// Owns the watch thread; its destructor stops and joins it, so a watch left running at exit
/// never meets a destroyed thread object.
class CHotplugMonitor
{
public:
    ~CHotplugMonitor() { Stop(); }

    int Start()
    {
        std::lock_guard lkOwner(m_mtxOwner);
        if (m_thread.joinable())
            return -1;
        {
            std::lock_guard lk(m_mtx);
            m_bStop = false;
        }
        try
        {
            m_thread = std::thread(hotplug_monitor_thread, nullptr);
        }
        catch (const std::system_error&)
        {
            LOGGER_LOG(qktools::ERROR, " hotplug monitor thread cannot be started");
            return -1;
        }
        return 0;
    }

    void Stop()
    {
        std::lock_guard lkOwner(m_mtxOwner);
        {
            std::lock_guard lk(m_mtx);   // under the lock: the wake-up cannot be lost
            m_bStop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void Watch()
    {
        std::unique_lock lk(m_mtx);
        while (!m_bStop)
        {
            lk.unlock();   // no lock across a driver call
            const bool bChanged = qktools::IsCardChanged() != 0;
            if (bChanged)
            {
                (void)logger_stop();
                RequestStop();
            }
            lk.lock();
            m_cv.wait_for(lk, bChanged ? 2 * kWatchPause : kWatchPause, [this] { return m_bStop; });
        }
    }

private:
    std::mutex m_mtxOwner;   // one Start or Stop at a time
    std::mutex m_mtx;        // guards m_bStop
    std::condition_variable m_cv;
    bool m_bStop = false;
    std::thread m_thread;
};

CHotplugMonitor& Monitor()
{
    static CHotplugMonitor s_oMonitor;
    return s_oMonitor;
}

} // namespace

int start_hotplug_monitor(void* pvArg)
{
    (void)pvArg;
    return Monitor().Start();
}

void stop_hotplug_monitor()
{
    Monitor().Stop();
}

void* hotplug_monitor_thread(void* pvArg)
{
    (void)pvArg;
    try
    {
        Monitor().Watch();
    }
    catch (...)
    {
        // The thread's entry: a throw out of the watch would end the process; the watch ends instead, said with a line.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
    return nullptr;
}
