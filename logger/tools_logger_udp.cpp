// CLoggerApp's loopback UDP channel.

#include "logger_log.h"
#include "tools_logger.h"

namespace {
constexpr int knPortMax = 65535;
} // namespace

int CLoggerApp::UdpOpen(int nPort)
{
    try
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_tUdp.Close();   // a second open must not leave the first channel's sockets behind
        m_bUdp = false;
        // The socket keeps only the low 16 bits: 0 and 65536 would both mean "any port".
        if (nPort < 1 || nPort > knPortMax)
        {
            LOGGER_LOG(qktools::ERROR, " udp port %d outside 1..%d", nPort, knPortMax);
            return -1;
        }
        m_tUdp.m_nPort = nPort;
        if (m_tUdp.Create() != 0 || m_tUdp.Bind() != 0)
        {
            m_tUdp.Close();
            LOGGER_LOG(qktools::ERROR, " udp channel on port %d cannot be opened", nPort);
            return -1;
        }
        m_bUdp = true;
        return 0;
    }
    catch (...)
    {
        // A lock that fails (std::system_error): -1, and the channel stays closed.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::UdpClose()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    m_bUdp = false;
    return m_tUdp.Close();
}

int CLoggerApp::UdpRecv(void* pvBuf, int nSize)
{
    return m_tUdp.Recv(pvBuf, nSize);
}

int CLoggerApp::UdpSend(const void* pvData, int nLen)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_tUdp.Send(pvData, nLen);
}
