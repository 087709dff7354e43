#pragma once
// Both sides of a side-channel run on one host, for the tests and benchmarks that start them: a free
// loopback port, and the wait until a side listens on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qktools::sim
{
// A TCP port nobody listens on now.
inline int FreePort()
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(st);
    int nPort = -1;
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&st), sizeof(st)) == 0 &&
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&st), &nLen) == 0)
        nPort = ntohs(st.sin_port);
    ::close(nFd);
    return nPort;
}

// True once some socket listens on the port (IPv4), within the time given.
inline bool WaitListening(int nPort, std::chrono::seconds tLimit = std::chrono::seconds(30))
{
    char acPort[8];
    std::snprintf(acPort, sizeof(acPort), ":%04X ", nPort);
    const auto tEnd = std::chrono::steady_clock::now() + tLimit;
    while (std::chrono::steady_clock::now() < tEnd)
    {
        std::ifstream oIn("/proc/net/tcp");
        for (std::string s; std::getline(oIn, s);)
        {
            std::istringstream oLine(s);
            std::string sSl, sLocal, sRemote, sState;
            oLine >> sSl >> sLocal >> sRemote >> sState;
            if (sState == "0A" && (sLocal + " ").find(acPort) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
}  // namespace qktools::sim
