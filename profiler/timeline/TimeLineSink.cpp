// TimeLineMonitor's event sink: the accumulated event array, the loopback UDP channel and the
// bounded message queue.

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "TimeLineMonitor.h"
#include "TimelineEmit.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

template <class F>
int SinkGuard(F&& fnBody)
{
    try
    {
        return fnBody();
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function crash !");
    }
    return -1;
}

bool Given(uint32_t nOption)
{
    return ProfilerApp::GetInstance()->GetOptionFlag(nOption) != 0;
}

bool Running()
{
    return ProfilerApp::GetInstance()->IsRunning();
}

/// The kernel's count of datagrams a socket had no room for; 0 without one.
uint32_t OwnSocketDrops(int nFd)
{
    uint32_t anInfo[SK_MEMINFO_VARS] = {};
    socklen_t nLen = sizeof anInfo;
    if (nFd < 0 || ::getsockopt(nFd, SOL_SOCKET, SO_MEMINFO, anInfo, &nLen) != 0 || nLen <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return 0;
    return anInfo[SK_MEMINFO_DROPS];
}

} // namespace

int TimeLineMonitor::SendToJson(const rapidjson::Value& oEvent)
{
    LOG_LINE(TRACE, " begin");
    std::string strText;
    try
    {
        strText = JsonToText(oEvent);
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " convert json to string fail");
    }
    CQktoolsJson oValue;
    oValue.Parse(strText.c_str());
    LOG_LINE(INFO, " SendToJson str=%s", strText.c_str());
    {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        m_oEvents.PushBack(oValue);
    }
    LOG_LINE(TRACE, " end");
    return 0;
}

int TimeLineMonitor::UdpOpen()
{
    if (!Given(OPT_UDP))
        return 0;
    return SinkGuard([&] {
        LOG_LINE(TRACE, "  begin");
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        int nPort = QK_UDP_DEFAULT_PORT;   // not 65536, whose low 16 bits would aim at port 0
        if (pApp->GetOptionFlag(OPT_PORT))
        {
            const int64_t nGiven = pApp->m_nPort;
            if (nGiven < 1 || nGiven > 65535)
            {
                std::printf("[ERROR]: Invalid parameter for [--port]: %lld (1-65535 is required)\n",
                            static_cast<long long>(nGiven));
                EndProfiler(PROFILER_STATUS_FATAL);
            }
            nPort = static_cast<int>(nGiven);
        }
        m_oUdp.m_nPort = nPort;
        m_oUdp.Create();
        if (m_oUdp.Bind() != 0)
        {
            // The port is held, normally by the receiver the events are meant for: send to it
            // rather than give the channel up.
            LOG_LINE(INFO, " udp port %d in use, send only", nPort);
            m_oUdp.Create();
        }
        // Connected, the socket hears of a receiver that refuses the datagrams (one that is gone):
        // the kernel fails a later send with ECONNREFUSED instead of dropping them unseen.
        if (m_oUdp.m_nSendFd >= 0)
            (void)::connect(m_oUdp.m_nSendFd, reinterpret_cast<const sockaddr*>(&m_oUdp.m_tSendAddr),
                            sizeof m_oUdp.m_tSendAddr);
        {
            std::lock_guard<std::mutex> lk(m_mtxMonitor);
            m_nOwnDropsSeen = OwnSocketDrops(m_oUdp.m_nRecvFd);
            m_bUdpOpen = true;
        }
        LOG_LINE(TRACE, "  end");
        return 0;
    });
}

int TimeLineMonitor::UdpClose()
{
    if (!Given(OPT_UDP) || !m_bUdpOpen)
        return 0;
    return SinkGuard([&] {
        LOG_LINE(TRACE, "  begin");
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        m_oUdp.Close();
        m_bUdpOpen = false;
        LOG_LINE(TRACE, "  end");
        return 0;
    });
}

int TimeLineMonitor::UdpSend(const std::string& strText)
{
    // Not the run flag: a collector that sees it cleared only at the end of its pass emits that
    // pass's events after it, and the channel, open until the de-init has joined the collectors,
    // still sends them.
    if (!Given(OPT_UDP))
        return -1;
    return SinkGuard([&] {
        const size_t nSize = strText.size() + DATAGRAM_HEAD;
        if (nSize > MAX_DATAGRAM)
        {
            // Cut, the text would no longer be JSON and its length word would claim bytes that
            // never arrive; and IPv4 refuses a datagram past MAX_DATAGRAM whatever the buffer
            // holds. The event is dropped, and said so.
            LOG_LINE(ERROR, " send to udp size[%d] > max size[%d]", static_cast<int>(nSize), static_cast<int>(MAX_DATAGRAM));
            std::fprintf(stderr, "[ERROR]: timeline event of %zu bytes exceeds one datagram (%u bytes of text), dropped\n",
                         strText.size(), MAX_DATAGRAM - DATAGRAM_HEAD);
            std::lock_guard<std::mutex> lk(m_mtxMonitor);
            ++m_nUdpDropped;
            return -1;
        }
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        if (!m_pSendBuffer || !m_bUdpOpen)
        {
            // No channel to send on (closed, or never opened): the event is lost, and said so.
            ++m_nUdpDropped;
            if (m_nUdpClosedDropped++ == 0 || (m_nUdpClosedDropped & 0xFFFF) == 0)
                std::fprintf(stderr, "[WARN]: timeline udp channel closed (port %d): %llu events dropped\n", m_oUdp.m_nPort,
                             static_cast<unsigned long long>(m_nUdpClosedDropped));
            return -1;
        }
        uint8_t* pcBuf = m_pSendBuffer.get();
        const uint32_t anHead[2] = {0, static_cast<uint32_t>(strText.size())};
        std::memcpy(pcBuf, anHead, sizeof anHead);
        std::memcpy(pcBuf + DATAGRAM_HEAD, strText.data(), strText.size());
        LOG_LINE(INFO, " send to udp [msg=%s]", strText.c_str());
        errno = 0;
        int nSent = m_oUdp.Send(pcBuf, static_cast<int>(nSize));
        if (nSent < 0 && errno == ECONNREFUSED)
        {
            // The refusal is an earlier datagram's; this one did not leave yet.
            ++m_nUdpFailed;
            nSent = m_oUdp.Send(pcBuf, static_cast<int>(nSize));
        }
        if (nSent < 0)
            ++m_nUdpFailed;
        return nSent;
    });
}

uint64_t TimeLineMonitor::UdpSendFailures()
{
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    if (m_oUdp.m_nSendFd >= 0)
    {
        // A refusal of the last datagram waits on the socket for a send that may never come.
        int nError = 0;
        socklen_t nLen = sizeof nError;
        if (::getsockopt(m_oUdp.m_nSendFd, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 && nError == ECONNREFUSED)
            ++m_nUdpFailed;
    }
    // Holding the port, the program is its only receiver and nothing reads: once its own queue is
    // full the kernel drops every datagram there.
    const uint32_t nDrops = OwnSocketDrops(m_oUdp.m_nRecvFd);
    m_nUdpFailed += static_cast<uint32_t>(nDrops - m_nOwnDropsSeen);   // the kernel's counter wraps
    m_nOwnDropsSeen = nDrops;
    return m_nUdpFailed;
}

void TimeLineMonitor::CountUnreadOwnDatagrams()
{
    if (!Given(OPT_UDP))
        return;
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    if (!m_bUdpOpen || m_oUdp.m_nRecvFd < 0)
        return;
    uint64_t nUnread = 0;
    char c = 0;
    for (;;)
    {
        // One byte of each is enough to take it off the queue; an empty datagram counts as well.
        if (::recv(m_oUdp.m_nRecvFd, &c, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0)
            ++nUnread;
        else if (errno != EINTR)
            break;
    }
    m_nUdpFailed += nUnread;
}

void TimeLineMonitor::ReportUdpFailures()
{
    if (!Given(OPT_UDP) || !m_bUdpOpen)
        return;
    // Each line says its own: the lines of a run add up to its loss, which the end's total holds too.
    const uint64_t nFailed = UdpSendFailures();
    if (nFailed == m_nUdpFailedSaid)
        return;
    const uint64_t nNew = nFailed - m_nUdpFailedSaid;
    m_nUdpFailedSaid = nFailed;
    std::fprintf(stderr, "[WARN]: timeline udp send failed (port %d): %llu events dropped\n", m_oUdp.m_nPort,
                 static_cast<unsigned long long>(nNew));
}

int TimeLineMonitor::UdpSendRaw(const void* pvBuf, int nLen)
{
    if (!Given(OPT_UDP) || !Running())
        return -1;
    return SinkGuard([&] {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        return m_oUdp.Send(pvBuf, nLen);
    });
}

int TimeLineMonitor::UdpRecv(void* pvBuf, int nSize)
{
    if (!Given(OPT_UDP) || Running())
        return -1;
    return SinkGuard([&] {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        return m_oUdp.Recv(pvBuf, nSize);
    });
}

int TimeLineMonitor::PutMessage(const std::string& strText)
{
    // Not the run flag: the events a collector emits at the end of the pass in which the run
    // flag cleared are queued as the others are (the takers drain the queue after the stop).
    if (!Given(OPT_MSGQ))
        return -1;
    return SinkGuard([&] {
        LOG_LINE(TRACE, "  begin");
        size_t nQueued = 0;
        {
            // Never waits for room: the emitters hold the emit mutex here, and a wait would stop
            // every collector until some taker drains the queue.
            std::lock_guard<std::mutex> lk(m_mtxQueue);
            if (m_dqQueue.size() >= m_nQueueCapacity)
            {
                if (m_nQueueDropped++ == 0 || (m_nQueueDropped & 0xFFFF) == 0)
                    std::fprintf(stderr, "[WARN]: timeline message queue full (%zu entries): %llu events dropped\n",
                                 m_nQueueCapacity, static_cast<unsigned long long>(m_nQueueDropped));
                return -1;
            }
            m_dqQueue.push_back(strText);
            nQueued = m_dqQueue.size();
        }
        m_cvQueueAdded.notify_one();
        LOG_LINE(INFO, " message put size=%ld", static_cast<long>(nQueued));
        LOG_LINE(TRACE, "  end");
        return 0;
    });
}

int TimeLineMonitor::TakeMessage(void* pvBuf, int nLen)
{
    // After the stop the queue is still taken until it is empty; only an empty queue waits for
    // the run.
    if (!Given(OPT_MSGQ))
        return -1;
    return SinkGuard([&] {
        std::string strText;
        size_t nLeft = 0;
        {
            std::unique_lock<std::mutex> lk(m_mtxQueue);
            // Bounded waits: a taker must see the run flag clear even when nothing arrives.
            while (m_dqQueue.empty())
            {
                if (!Running())
                    return -1;
                m_cvQueueAdded.wait_for(lk, std::chrono::milliseconds(100));
            }
            strText = std::move(m_dqQueue.front());
            m_dqQueue.pop_front();
            nLeft = m_dqQueue.size();
        }
        m_cvQueueRemoved.notify_one();
        LOG_LINE(INFO, " message take size=%ld", static_cast<long>(nLeft));
        const int nText = static_cast<int>(strText.size());
        if (!pvBuf || nLen < 0 || static_cast<size_t>(nLen) < strText.size() + DATAGRAM_HEAD)
        {
            LOG_LINE(ERROR, " message length=%d > nLen=%d sizeof=%ld", nText, nLen, static_cast<long>(DATAGRAM_HEAD));
            return -1;
        }
        const uint32_t anHead[2] = {0, static_cast<uint32_t>(strText.size())};
        std::memcpy(pvBuf, anHead, sizeof anHead);
        std::memcpy(static_cast<uint8_t*>(pvBuf) + DATAGRAM_HEAD, strText.data(), strText.size());
        return nText;
    });
}

int TimeLineMonitor::TakeAllMessages(std::vector<std::string>& vecOut)
{
    if (!Given(OPT_MSGQ))   // as TakeMessage: drained after the stop too
        return -1;
    return SinkGuard([&] {
        std::unique_lock<std::mutex> lk(m_mtxQueue);
        while (m_dqQueue.empty())
        {
            if (!Running())
                return -1;
            m_cvQueueAdded.wait_for(lk, std::chrono::milliseconds(100));
        }
        vecOut.clear();
        for (std::string& str : m_dqQueue)
            vecOut.push_back(std::move(str));
        m_dqQueue.clear();
        lk.unlock();
        m_cvQueueRemoved.notify_all();
        return static_cast<int>(vecOut.size());
    });
}

uint64_t TimeLineMonitor::DropUntakenMessages()
{
    std::lock_guard<std::mutex> lk(m_mtxQueue);
    const uint64_t nLeft = m_dqQueue.size();
    if (nLeft == 0)
        return 0;
    m_dqQueue.clear();
    m_nQueueDropped += nLeft;
    m_cvQueueRemoved.notify_all();
    std::fprintf(stderr, "[WARN]: timeline message queue: %llu events never taken, dropped at stop\n",
                 static_cast<unsigned long long>(nLeft));
    return nLeft;
}

uint64_t TimeLineMonitor::DroppedEvents() const
{
    uint64_t nUdp = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        nUdp = m_nUdpDropped + m_nUdpFailed;
    }
    std::lock_guard<std::mutex> lk(m_mtxQueue);
    return nUdp + m_nQueueDropped + m_nEmitDropped.load(std::memory_order_relaxed);
}
