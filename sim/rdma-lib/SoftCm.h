// The connection manager's shared parts: its protocol message, channels and ids (SoftRdmacm.cpp),
// and the outbox that sends a message to a peer's channel without waiting for its reader
// (SoftCmOutbox.cpp).
#pragma once

#include <rdma/rdma_cma.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace softcm
{
constexpr uint32_t kMagic = 0x514b434d;   // "QKCM"
constexpr uint32_t kUdpQkey = 0x01234567;   // the Q_Key of every UD id, as the kernel's CM gives it
constexpr int kRejectNoListener = 8;       // the reject reason "invalid service id"
constexpr int kRejectConsumer = 28;        // the reject reason "consumer defined"

enum : uint8_t { MSG_LOCAL = 1, MSG_REQ, MSG_REP, MSG_RTU, MSG_REJ, MSG_DREQ };

// One protocol message; nEvent only for MSG_LOCAL.
struct T_CM_MSG
{
    uint32_t nMagic;
    uint8_t nOp;
    uint8_t nPrivLen;
    uint8_t nResponder;
    uint8_t nInitiator;
    int32_t nEvent;
    int32_t nStatus;
    uint32_t nSrcPid;
    uint32_t nSrcChan;
    uint32_t nSrcId;
    uint32_t nDstId;
    uint32_t nQpn;
    uint32_t nQkey;
    uint8_t nRetry;
    uint8_t nRnrRetry;
    uint8_t acPad[2];
    uint8_t acPriv[56];
};

struct T_PEER
{
    uint32_t nPid = 0;
    uint32_t nChan = 0;
    uint32_t nId = 0;
};

struct T_CHANNEL
{
    rdma_event_channel ch;   // first: the library's users see only this; its fd is the epoll set
    uint32_t nChan;
    int nSock;                                   // the protocol's datagrams
    std::unordered_map<uint32_t, int> mapPeers;  // a connected peer's process: its descriptor, -1 if gone
    std::deque<T_CM_MSG> dqHeld;   // taken off the socket while a listener went; read before it
};

enum EState { ST_IDLE, ST_LISTEN, ST_CONNECTING, ST_CONNECTED, ST_DISCONNECTED };

struct T_ID
{
    rdma_cm_id id;   // first
    uint32_t nNum;
    EState eState;
    uint16_t nPort;      // bound, listened on or connected to
    T_PEER stPeer;
    uint32_t nPeerQpn;   // the requesting QP, on a passive id
    std::string strListenFile;
    uint8_t nTos;
    uint8_t nAckTimeout;
    bool bAckTimeoutSet;
    bool bAwaitRtu;   // accepted; the peer's ready-to-use still to come
    bool bActive;     // the connecting side (rdma_connect), not a listener's request
};

struct T_EVENT
{
    rdma_cm_event ev;   // first
    uint8_t acPriv[56];
};

// The host registry's rdma directory (made when missing), or empty off a simulated host.
std::string RegistryDir();

// The address of channel nChan of process nPid.
socklen_t ChannelAddr(uint32_t nPid, uint32_t nChan, sockaddr_un& stAddr);

// Sends st to the channel stTo without ever waiting for its reader: false only when no such
// channel exists (or no message can be queued), as a peer's CM that is gone.
bool SendTo(int nFd, const T_PEER& stTo, const T_CM_MSG& st);
}  // namespace softcm
