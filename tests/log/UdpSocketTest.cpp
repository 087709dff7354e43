/*
 * Checks CUdpSocket, which holds a sending and a receiving descriptor for one loopback port, so
 * that an object receives what it sent itself. The order of calls is: set m_nPort, Create, Bind,
 * then Send and Recv, and Close at the end. The fixture does this on a free port; the plain tests
 * cover an object without sockets and a port that is already held.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/UdpSocket.h"

using namespace qktools;

namespace {

// A loopback UDP socket bound to a port the system picked; -1 when none could be had.
int BindEphemeral(int& nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (nFd < 0)
        return -1;
    // The braces leave sin_port at zero, which makes bind pick a free port; getsockname then reads
    // back which one it was.
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof stAddr;
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&stAddr), &nLen) != 0)
    {
        ::close(nFd);
        return -1;
    }
    nPort = ntohs(stAddr.sin_port);
    return nFd;
}

// The channel on a port that was free a moment ago; another run may take it in between,
// so a failed Bind picks another port.
class CUdpChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int nTry = 0; nTry < 20; ++nTry)
        {
            int nPort = 0;
            const int nFd = BindEphemeral(nPort);
            ASSERT_GE(nFd, 0);
            ::close(nFd);
            m_oUdp.m_nPort = nPort;
            // Create belongs inside the loop because a failed Bind closes both descriptors, so
            // each new try needs new sockets.
            ASSERT_EQ(m_oUdp.Create(), 0);
            if (m_oUdp.Bind() == 0)
                return;
        }
        FAIL() << "no free loopback port";
    }
    // GoogleTest calls this even when SetUp failed; Close returns 0 also when no socket is open.
    void TearDown() override { m_oUdp.Close(); }

    CUdpSocket m_oUdp;
};

} // namespace

TEST(UdpSocket, NewObjectHasNoSockets)
{
    CUdpSocket oUdp;
    EXPECT_EQ(oUdp.m_nPort, 54321);
    char acBuf[8];
    // Before Create, sending, receiving and binding fail with -1, while Close succeeds however
    // often it is called.
    EXPECT_EQ(oUdp.Send("x", 1), -1);
    EXPECT_EQ(oUdp.Recv(acBuf, sizeof acBuf), -1);
    EXPECT_EQ(oUdp.Bind(), -1);
    EXPECT_EQ(oUdp.Close(), 0);
    EXPECT_EQ(oUdp.Close(), 0);
    EXPECT_EQ(oUdp.m_nSendFd, -1);
    EXPECT_EQ(oUdp.m_nRecvFd, -1);
}

TEST_F(CUdpChannelTest, RoundTripKeepsBytes)
{
    // The zero byte and 0xff show that the length, not a terminator or the sign of a char, decides
    // what is carried.
    const char acData[10] = {'0', '1', '\0', '3', '4', '5', '6', '7', '8', '\xff'};
    ASSERT_EQ(m_oUdp.Send(acData, sizeof acData), 10);
    char acBuf[64] = {};
    ASSERT_EQ(m_oUdp.Recv(acBuf, sizeof acBuf), 10);
    EXPECT_EQ(std::memcmp(acBuf, acData, sizeof acData), 0);
}

TEST_F(CUdpChannelTest, LongDatagramIsCutAndItsRestLost)
{
    std::string strLong(100, 'L');
    for (size_t i = 0; i < strLong.size(); ++i)
        strLong[i] = static_cast<char>('A' + i % 26);
    // Of the 100 bytes the first 64 fit the buffer and the other 36 are dropped. The next Recv
    // must therefore return "next", not the remainder.
    ASSERT_EQ(m_oUdp.Send(strLong.data(), 100), 100);
    ASSERT_EQ(m_oUdp.Send("next", 4), 4);
    char acBuf[64];
    ASSERT_EQ(m_oUdp.Recv(acBuf, sizeof acBuf), 64);
    EXPECT_EQ(std::string(acBuf, 64), strLong.substr(0, 64));
    ASSERT_EQ(m_oUdp.Recv(acBuf, sizeof acBuf), 4);
    EXPECT_EQ(std::string(acBuf, 4), "next");
}

TEST_F(CUdpChannelTest, RecvWithoutDatagramTimesOut)
{
    char acBuf[16];
    // Cleared first so that a value left by an earlier call cannot satisfy the check below. Recv
    // has to give up by itself here, or the test would hang.
    errno = 0;
    EXPECT_EQ(m_oUdp.Recv(acBuf, sizeof acBuf), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

TEST_F(CUdpChannelTest, RefusesMissingBufferOrLength)
{
    char acBuf[16];
    EXPECT_EQ(m_oUdp.Recv(nullptr, 16), -1);
    EXPECT_EQ(m_oUdp.Recv(acBuf, 0), -1);
    EXPECT_EQ(m_oUdp.Recv(acBuf, -1), -1);
    EXPECT_EQ(m_oUdp.Send(nullptr, 4), -1);
    // A zero length is refused like a negative one, so Send cannot produce an empty datagram.
    EXPECT_EQ(m_oUdp.Send("abc", 0), -1);
    EXPECT_EQ(m_oUdp.Send("abc", -3), -1);
}

TEST(UdpSocket, BindOnHeldPortClosesBothAndCreateMayRetry)
{
    int nPort = 0;
    const int nHeld = BindEphemeral(nPort);
    ASSERT_GE(nHeld, 0);
    CUdpSocket oUdp;
    // With port 40000 this would be 105536, whose low 16 bits are 40000 again, so Bind meets the
    // held port.
    oUdp.m_nPort = nPort + 65536;   // only the low 16 bits count
    ASSERT_EQ(oUdp.Create(), 0);
    EXPECT_EQ(oUdp.Bind(), -1);
    EXPECT_EQ(oUdp.m_nSendFd, -1);
    EXPECT_EQ(oUdp.m_nRecvFd, -1);

    ::close(nHeld);   // the port is free now, unless another run took it
    ASSERT_EQ(oUdp.Create(), 0);
    // Losing the port to another process is no failure of the class, so the round trip is checked
    // only when Bind succeeds.
    if (oUdp.Bind() == 0)
    {
        ASSERT_EQ(oUdp.Send("again", 5), 5);
        char acBuf[8];
        EXPECT_EQ(oUdp.Recv(acBuf, sizeof acBuf), 5);
    }
    oUdp.Close();
}
