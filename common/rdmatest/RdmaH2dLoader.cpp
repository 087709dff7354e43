// The host/device test's own loader of libibverbs, its device listing and its TCP side channel.
#include "rdmatest/RdmaH2dVerbs.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "log/LogManager.h"
#include "log/TextException.h"
#include "rdmatest/RdmaInterfaces.h"

using namespace qktools;

namespace qkh2d
{
// The handle stays set once the library is open, so later loads skip dlopen.
void* g_pvIbverbs = nullptr;
// The QK_H2D_VERBS list is expanded three times: here into null pointers, then to resolve them,
// then to check them. A verb added to the list is therefore covered in all three places.
#define QK_H2D_DEFINE(ret, name, params) ret(*g_pfn_##name) params = nullptr;
QK_H2D_VERBS(QK_H2D_DEFINE)
#undef QK_H2D_DEFINE
int g_nConnectFlag = 0;
rdma_lib_names g_stNames = {"libibverbs.so", "libibverbs.so.1"};
}  // namespace qkh2d

using namespace qkh2d;

// Calling this again is harmless: an open library is kept and only pointers that are still null
// are looked up. A missing function is no error here; ibverbs_loaded reports it.
int load_ibverbs()
{
    if (g_pvIbverbs == nullptr)
    {
        // The plain name is what a development install offers; the runtime package ships only the
        // versioned one.
        void* pv = ::dlopen(g_stNames.file, RTLD_LAZY);
        if (pv == nullptr && g_stNames.versioned != nullptr)
        {
            // The text must be copied before the second dlopen, because the next dl call may
            // overwrite it.
            const std::string strFirst = ::dlerror();   // the Part's file name is the one reported
            pv = ::dlopen(g_stNames.versioned, RTLD_LAZY);
            if (pv == nullptr) throw CTextException(strFirst);
        }
        if (pv == nullptr)
        {
            const char* pcErr = ::dlerror();
            throw CTextException(pcErr ? pcErr : "libibverbs.so: cannot open");
        }
        g_pvIbverbs = pv;
    }
// dlsym returns an object pointer, and copying its bytes avoids a cast to a function pointer that
// standard C++ does not guarantee.
#define QK_H2D_RESOLVE(ret, name, params)                                \
    if (g_pfn_##name == nullptr)                                         \
    {                                                                    \
        void* pvFn = ::dlsym(g_pvIbverbs, #name);                        \
        std::memcpy(static_cast<void*>(&g_pfn_##name), &pvFn, sizeof(pvFn)); \
    }
    QK_H2D_VERBS(QK_H2D_RESOLVE)
#undef QK_H2D_RESOLVE
    return 0;
}

rdma_lib_names* load_ibverbs_names() { return &g_stNames; }

// The check runs through the whole list instead of stopping at the first gap, so the log names
// each missing function.
bool ibverbs_loaded()
{
    bool bAll = true;
#define QK_H2D_CHECK(ret, name, params)                                       \
    if (g_pfn_##name == nullptr)                                              \
    {                                                                         \
        LOG_PRINT(ERROR, "libibverbs lacks %s\n", #name);                     \
        bAll = false;                                                         \
    }
    QK_H2D_VERBS(QK_H2D_CHECK)
#undef QK_H2D_CHECK
    return bAll;
}

// Without a loaded library or a device list the result is empty, so a count of 0 can mean either
// "no devices" or "not loaded".
std::vector<std::string> get_ibv_device_list_names()
{
    std::vector<std::string> v;
    if (g_pfn_ibv_get_device_list == nullptr) return v;
    int nNum = 0;
    ibv_device** ppList = g_pfn_ibv_get_device_list(&nNum);
    if (ppList == nullptr) return v;
    for (int i = 0; i < nNum && ppList[i] != nullptr; ++i)
    {
        // A device without a name still gets an empty entry, which keeps positions and count in
        // line with the list.
        const char* pcName = g_pfn_ibv_get_device_name ? g_pfn_ibv_get_device_name(ppList[i]) : nullptr;
        v.emplace_back(pcName ? pcName : "");
    }
    // The names have been copied into strings by now, so the list that owns the originals can go.
    if (g_pfn_ibv_free_device_list) g_pfn_ibv_free_device_list(ppList);
    return v;
}

int get_ibv_device_count() { return static_cast<int>(get_ibv_device_list_names().size()); }

// The caller must provide 10 bytes per device; device 2 starts at offset 20. Clearing the slot
// first supplies the end mark, since strncpy adds none when a name has 9 or more characters.
void get_ibv_device_names(char* names)
{
    const std::vector<std::string> v = get_ibv_device_list_names();
    for (size_t i = 0; i < v.size(); ++i)
    {
        char* pc = names + i * 10;
        std::memset(pc, 0, 10);
        std::strncpy(pc, v[i].c_str(), 9);
        LOG_PRINT(DEBUG, "%s\n", pc);
    }
}

// This is wall-clock time, so a difference between two calls also contains any clock adjustment
// made in between.
uint64_t get_time_us()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

int print_connect_flag()
{
    LOG_PRINT(DEBUG, "xxx connect flag: %d\n", g_nConnectFlag);
    return g_nConnectFlag;
}

int rdma_connect_flag_value() { return g_nConnectFlag; }

namespace
{
struct CAddrInfoFree
{
    void operator()(addrinfo* p) const noexcept { ::freeaddrinfo(p); }
};

// Blocks until one client connects, then closes the listening socket and hands back only the
// connection. Failures come back as a negative number.
int ServerAccept(const char* pcService)
{
    addrinfo stHints{};
    stHints.ai_flags = AI_PASSIVE;
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    // A null host together with AI_PASSIVE yields the wildcard address, so the server listens on
    // all IPv4 interfaces.
    const int nRes = ::getaddrinfo(nullptr, pcService, &stHints, &pList);
    if (nRes != 0)
    {
        LOG_PRINT(ERROR, "%s for %s:%s\n", ::gai_strerror(nRes), "(server)", pcService);
        // Callers test for a negative value, so a positive resolver error is turned into -1.
        // ClientConnect does the same.
        return nRes < 0 ? nRes : -1;
    }
    std::unique_ptr<addrinfo, CAddrInfoFree> oList(pList);
    int nSock = -1;
    for (addrinfo* p = pList; p != nullptr; p = p->ai_next)
    {
        const int nListen = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (nListen < 0) continue;
        // SO_REUSEADDR lets a new run bind the port while connections of the previous one are
        // still in TIME_WAIT.
        const int nOn = 1;
        ::setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
        if (::bind(nListen, p->ai_addr, p->ai_addrlen) != 0)
        {
            LOG_PRINT(DEBUG, "bind fail\n");
            ::close(nListen);
            // A failed bind ends the search; only a failed socket call moves on to the next
            // address.
            break;
        }
        ::listen(nListen, 1);
        nSock = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(nListen);
        if (nSock < 0)
        {
            LOG_PRINT(ERROR, "accept() failed\n");
            break;
        }
        g_nConnectFlag = 1;
        LOG_PRINT(DEBUG, "server connect ok\n");
        break;
    }
    return nSock;
}

// Tries the resolved addresses in order and keeps the first that accepts the connection.
int ClientConnect(const char* pcHost, int nPort, const char* pcService)
{
    addrinfo stHints{};
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    const int nRes = ::getaddrinfo(pcHost, pcService, &stHints, &pList);
    if (nRes != 0)
    {
        LOG_PRINT(ERROR, "%s for %s:%d\n", ::gai_strerror(nRes), pcHost, nPort);
        return nRes < 0 ? nRes : -1;
    }
    std::unique_ptr<addrinfo, CAddrInfoFree> oList(pList);
    int nSock = -1;
    for (addrinfo* p = pList; p != nullptr; p = p->ai_next)
    {
        nSock = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (nSock < 0) continue;
        if (::connect(nSock, p->ai_addr, p->ai_addrlen) == 0)
        {
            g_nConnectFlag = 1;
            LOG_PRINT(DEBUG, "client connect ok\n");
            break;
        }
        LOG_PRINT(ERROR, "failed connect \n");
        ::close(nSock);
        // Without this reset, a failure on the last address would return a descriptor that is
        // already closed.
        nSock = -1;
    }
    return nSock;
}
}  // namespace

// The server name picks the role: null waits for a peer, anything else connects to that host.
int sock_connect(const char* server_name, int port)
{
    const std::string strService = std::to_string(port);
    const int nSock = server_name != nullptr ? ClientConnect(server_name, port, strService.c_str())
                                             : ServerAccept(strService.c_str());
    if (nSock < 0) LOG_PRINT(ERROR, "Couldn't connect to %s:%d\n", server_name ? server_name : "", port);
    LOG_PRINT(DEBUG, "out sockfd %d\n", nSock);
    return nSock;
}

// Both ends send their whole block first and then read, so both must use the same xfer_size. The
// loops are needed because one call may move only part: of 512 bytes, 200 may go first and the
// other 312 next. After a failure remote_data may be partly filled.
int sock_sync_data(int sock, int xfer_size, const char* local_data, char* remote_data)
{
    if (xfer_size <= 0) return -1;
    const size_t nLen = static_cast<size_t>(xfer_size);
    for (size_t nDone = 0; nDone < nLen;)
    {
        // No SIGPIPE: a peer that went away is a failed exchange, not the end of the host program.
        const ssize_t n = ::send(sock, local_data + nDone, nLen - nDone, MSG_NOSIGNAL);
        if (n <= 0)
        {
            LOG_PRINT(ERROR, "Failed writing data during sock_sync_data\n");
            return n < 0 ? static_cast<int>(n) : -1;
        }
        nDone += static_cast<size_t>(n);
    }
    for (size_t nDone = 0; nDone < nLen;)
    {
        const ssize_t n = ::read(sock, remote_data + nDone, nLen - nDone);
        if (n < 0) return static_cast<int>(n);
        // A read of 0 means the peer closed the connection before its block was complete, so it
        // counts as a failure.
        if (n == 0)
        {
            LOG_PRINT(ERROR, "peer closed during sock_sync_data\n");
            return -1;
        }
        nDone += static_cast<size_t>(n);
    }
    return 0;
}
