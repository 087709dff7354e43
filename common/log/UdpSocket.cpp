#include "log/UdpSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace qktools {

namespace {
sockaddr_in LoopbackAddr(int nPort) noexcept
{
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The cast keeps the low 16 bits: 65537 becomes port 1.
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    return stAddr;
}
} // namespace

int CUdpSocket::SetPort(int nPort)
{
    m_tRecvAddr = LoopbackAddr(nPort);
    m_tSendAddr = m_tRecvAddr;
    return 0;
}

int CUdpSocket::Create()
{
    m_nSendFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_nSendFd < 0)
        return -1;
    m_nRecvFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_nRecvFd < 0)
        return -1;
    return SetPort(m_nPort);
}

int CUdpSocket::Bind()
{
    if (m_nRecvFd < 0)
        return -1;
    const timeval tTimeout{1, 0};
    if (::bind(m_nRecvFd, reinterpret_cast<const sockaddr*>(&m_tRecvAddr), sizeof m_tRecvAddr) != 0 ||
        ::setsockopt(m_nRecvFd, SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof tTimeout) != 0)
    {
        // This drops the sending socket too, so Send returns -1 until Create has run again.
        Close();
        return -1;
    }
    return 0;
}

int CUdpSocket::Recv(void* pvBuf, int nSize)
{
    if (m_nRecvFd < 0 || !pvBuf || nSize <= 0)   // a negative size would be read as a huge buffer
        return -1;
    const ssize_t nGot = ::recvfrom(m_nRecvFd, pvBuf, static_cast<size_t>(nSize), 0, nullptr, nullptr);
    // A result of 0 is an empty datagram, not an end of stream.
    return nGot < 0 ? -1 : static_cast<int>(nGot);
}

int CUdpSocket::Send(const void* pvData, int nLen)
{
    if (m_nSendFd < 0 || !pvData || nLen <= 0)
        return -1;
    const ssize_t nSent = ::sendto(m_nSendFd, pvData, static_cast<size_t>(nLen), 0,
                                   reinterpret_cast<const sockaddr*>(&m_tSendAddr), sizeof m_tSendAddr);
    return nSent < 0 ? -1 : static_cast<int>(nSent);
}

int CUdpSocket::Close()
{
    if (m_nRecvFd != -1)
    {
        ::close(m_nRecvFd);
        // Without the reset a second Close could close an unrelated file that has since taken the
        // number.
        m_nRecvFd = -1;
    }
    if (m_nSendFd != -1)
    {
        ::close(m_nSendFd);
        m_nSendFd = -1;
    }
    return 0;
}

} // namespace qktools
