#pragma once

#include <netinet/in.h>

namespace qktools {

inline constexpr int QK_UDP_DEFAULT_PORT = 54321;

/// Datagram channel on the loopback interface: a sending and a receiving socket, both aimed
/// at 127.0.0.1:m_nPort. One Send is one datagram of exactly the caller's bytes; one Recv
/// returns one datagram (cut to the buffer). Order: set m_nPort, Create, Bind, Send/Recv,
/// Close. The destructor closes nothing: the owner calls Close. No lock is taken.
class CUdpSocket
{
public:
    CUdpSocket() = default;

    /// Fills both addresses for the low 16 bits of nPort; m_nPort keeps its value. Always 0.
    int SetPort(int nPort);
    /// Opens both sockets and fills the addresses from m_nPort; -1 when a socket cannot be
    /// opened (one already opened stays for Close).
    int Create();
    /// Binds the receiving socket and sets a 1-s receive time-out; on failure both sockets
    /// are closed and -1 returned.
    int Bind();
    /// @return the byte count of one datagram, -1 without socket or buffer, after the
    /// time-out (errno the would-block code) or on failure.
    int Recv(void* pvBuf, int nSize);
    /// @return the byte count sent, -1 without socket or data, or on failure.
    int Send(const void* pvData, int nLen);
    /// Idempotent; always 0.
    int Close();

    int m_nPort = QK_UDP_DEFAULT_PORT;   // only the low 16 bits are used
    int m_nSendFd = -1;
    int m_nRecvFd = -1;
    sockaddr_in m_tRecvAddr{};
    sockaddr_in m_tSendAddr{};
};

} // namespace qktools
