/*
 * Answers questions about the host's network interfaces: RDMA links, hardware addresses, byte
 * counters and the names of interfaces with an IPv4 address. Addresses and names come from system
 * calls, link tables and one form of the counters from the captured output of command-line tools,
 * and the other form from a statistics file the caller has open. Small text helpers cut that
 * output into lines and tokens and accept only complete decimal numbers. GetRdmaBandwidth combines
 * the ethtool counters and the hardware address of each named interface into parallel lists. No
 * results are cached, so each call reads its source again.
 */
#include "telemetry/NetQuery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "log/ProcessOutput.h"
#include "log/QktoolsJson.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

/// Output kept of a command: far more than an interface's statistics or the link table take.
constexpr size_t kMaxCommandOutput = 1u << 20;
/// The statistics text is read whole up to this size.
constexpr size_t kMaxNetDevText = 1u << 20;

/// A decimal u64 of the whole text (at most 20 digits), else false.
bool ParseU64(std::string_view sv, uint64_t& n)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
    // even if it is only padded with zeros.
    if (sv.empty() || sv.size() > 20)
        return false;
    const auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
    // Both tests are needed: ec catches overflow and text that starts with no digit, while the end
    // pointer catches a tail, as in "12kB", where parsing stops successfully after 12.
    return ec == std::errc() && p == sv.data() + sv.size();
}

std::string_view TrimBlank(std::string_view sv)
{
    const size_t nFirst = sv.find_first_not_of(" \t\r");
    if (nFirst == std::string_view::npos)
        return {};
    // A non-blank character is known to exist here, so the backward search cannot fail. The result
    // is a view into the argument's memory.
    return sv.substr(nFirst, sv.find_last_not_of(" \t\r") - nFirst + 1);
}

/// White-space separated tokens.
std::vector<std::string_view> Tokens(std::string_view sv)
{
    // The tokens are views into sv, so its text must outlive them. A run of blanks yields no empty
    // token, which lets callers use a token's index as a column number.
    std::vector<std::string_view> v;
    size_t n = 0;
    while ((n = sv.find_first_not_of(" \t\r", n)) != std::string_view::npos)
    {
        const size_t nEnd = sv.find_first_of(" \t\r", n);
        v.push_back(sv.substr(n, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - n));
        if (nEnd == std::string_view::npos)
            break;
        n = nEnd;
    }
    return v;
}

/// The first line of the output that holds the statistic's name, or nullopt-like empty result.
bool FindStatLine(const std::string& strOut, std::string_view svStat, std::string& strLine)
{
    // The match is by containment, so the first line holding the name anywhere wins and the order
    // of the output matters.
    size_t nStart = 0;
    while (nStart < strOut.size())
    {
        size_t nEnd = strOut.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strOut.size();
        const std::string_view svLine(strOut.data() + nStart, nEnd - nStart);
        if (svLine.find(svStat) != std::string_view::npos)
        {
            strLine.assign(svLine);
            return true;
        }
        // If the last line has no newline, nEnd is the text's size, and this step puts nStart past
        // it and ends the loop.
        nStart = nEnd + 1;
    }
    return false;
}

/// One statistic of the ethtool output: the last blank-separated piece of its line, all digits.
int StatValue(const std::string& strOut, std::string_view svStat, uint64_t& nValue)
{
    std::string strLine;
    if (!FindStatLine(strOut, svStat, strLine))
    {
        LOG_PRINT(ERROR, "Get empty buffer.\n");
        return -1;
    }
    const std::vector<std::string> vPieces = SplitString(strLine, " ");
    for (const std::string& str : vPieces)
        LOG_PRINT(DEBUG, "args element %s.\n", str.c_str());
    // The value is the final piece of the line: "rx_bytes_phy: 1234" gives "1234". The emptiness
    // test keeps back() from being called on an empty list.
    const std::string strLast = vPieces.empty() ? std::string() : vPieces.back();
    // The split was on spaces only, so a tab or carriage return may still cling to the number.
    if (!ParseU64(TrimBlank(strLast), nValue))
    {
        LOG_PRINT(ERROR, "Get no-digistal string %s.\n", strLast.c_str());
        return -1;
    }
    return 0;
}

// Frees the whole address list from its head; unique_ptr does not call it for a null pointer.
struct CIfAddrsFree
{
    void operator()(ifaddrs* p) const noexcept { ::freeifaddrs(p); }
};

} // namespace

// Every path returns 0, so a tool that cannot be run or output that is not a JSON array shows only
// as a count of 0.
int GetRdmaLinkTable(T_RDMA_LINK_INFO* pstEntries, uint32_t nCapacity, uint32_t* pnCount)
{
    // Cleared first so that the early returns leave a defined count.
    if (pnCount)
        *pnCount = 0;
    std::string strOut;
    int nStatus = 0;
    if (RunProgramOutput({"rdma", "link", "-j"}, strOut, kMaxCommandOutput, &nStatus) != 0)
    {
        std::printf("popen %s error\n", "rdma link -j");
        return 0;
    }
    // The tool prints its whole array on one line: the last line is the table.
    while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r'))
        strOut.pop_back();
    // With the trailing line ends gone, whatever follows the last newline is the table, so
    // messages printed on earlier lines do not reach the parser.
    const size_t nLast = strOut.rfind('\n');
    const std::string strLine = nLast == std::string::npos ? strOut : strOut.substr(nLast + 1);
    CQktoolsJson oRoot;
    if (strLine.empty() || !oRoot.Parse(strLine.c_str()) || !oRoot.IsArray())
        return 0;
    const unsigned nLinks = oRoot.Size();
    if (nLinks > nCapacity)
        LOG_PRINT(ERROR, "%u RDMA links, room for %u: the rest not listed.\n", nLinks, nCapacity);
    uint32_t nWritten = 0;
    // A null pstEntries writes nothing and reports 0 links; otherwise the capacity bounds the
    // writes.
    for (unsigned i = 0; i < nLinks && nWritten < nCapacity && pstEntries; ++i)
    {
        CQktoolsJson& oLink = oRoot[i];
        T_RDMA_LINK_INFO& st = pstEntries[nWritten++];
        SetFieldCText(st.ifname, oLink["ifname"].GetString());
        SetFieldCText(st.netdev, oLink["netdev"].GetString());
        st.ifindex = oLink["ifindex"].GetInt();
        st.port = oLink["port"].GetInt();
        SetFieldCText(st.state, oLink["state"].GetString());
        SetFieldCText(st.physical_state, oLink["physical_state"].GetString());
        st.netdev_index = oLink["netdev_index"].GetInt();
    }
    if (pnCount)
        *pnCount = nWritten;
    return 0;
}

// pMac is written only on success, which GetRdmaBandwidth relies on to show zeros for an address
// it could not read.
int GetMacAddress(const char* pcName, std::array<uint8_t, 6>* pMac)
{
    if (!pMac || !pcName)
        return -1;
    ifreq stReq{};
    // A longer name would be cut to another interface's name.
    if (::strnlen(pcName, IFNAMSIZ) >= IFNAMSIZ)
        return -1;
    // The copy leaves out the terminator. The zeroed request supplies it, as the length check
    // above leaves at least one byte free.
    std::memcpy(stReq.ifr_name, pcName, std::strlen(pcName));
    // The socket is only a handle for the interface request; nothing is sent through it.
    const CUniqueFd oSock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!oSock.IsOpen())
        return -1;
    const int nRet = ::ioctl(oSock.Get(), SIOCGIFHWADDR, &stReq);
    if (nRet < 0)
        return nRet;
    std::memcpy(pMac->data(), stReq.ifr_hwaddr.sa_data, pMac->size());
    return 0;
}

int GetNetDevBytes(FILE* pFile, const char* pcName, uint64_t* pnRx, uint64_t* pnTx)
{
    if (!pFile || !pcName || !pnRx || !pnTx)
        return -1;
    // Starting over lets the same open file serve repeated calls, and it also clears an old error
    // flag, so the ferror test below speaks only for this read.
    std::rewind(pFile);
    std::string strText;
    char acBuf[4096];
    size_t n;
    // The size is tested before each read, so the text can pass the limit by less than one buffer.
    while (strText.size() < kMaxNetDevText && (n = std::fread(acBuf, 1, sizeof acBuf, pFile)) > 0)
        strText.append(acBuf, n);
    if (std::ferror(pFile))
    {
        std::printf("Read device error");
        return -1;
    }
    // Lines "name: rx_bytes rx_packets ... (8 receive columns) tx_bytes ...": the name before the
    // colon must equal the one asked for, so that eth1 never reads eth10's line.
    size_t nStart = 0;
    while (nStart < strText.size())
    {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        const std::string_view svLine(strText.data() + nStart, nEnd - nStart);
        // Advanced before the filters below, since their continue would otherwise visit the same
        // line forever.
        nStart = nEnd + 1;
        const size_t nColon = svLine.find(':');
        // Heading lines have no colon and drop out here; the padding before a name is trimmed
        // before comparing.
        if (nColon == std::string_view::npos || TrimBlank(svLine.substr(0, nColon)) != pcName)
            continue;
        const std::vector<std::string_view> vTok = Tokens(svLine.substr(nColon + 1));
        uint64_t nRx = 0;
        uint64_t nTx = 0;
        // Token 0 is the received bytes and, after eight receive columns, token 8 the sent bytes,
        // hence at least nine tokens. Both are parsed into locals so that the caller's values
        // change only when both are good.
        if (vTok.size() < 9 || !ParseU64(vTok[0], nRx) || !ParseU64(vTok[8], nTx))
        {
            std::printf("Bad counters of device %s\n", pcName);
            return -1;
        }
        *pnRx = nRx;
        *pnTx = nTx;
        return 0;
    }
    std::printf("Don't find device %s\n", pcName);
    return -1;
}

int GetEthtoolByteCount(const char* pcName, uint64_t* pnRx, uint64_t* pnTx)
{
    if (!pcName)
    {
        LOG_PRINT(ERROR, "Input device string is null.\n");
        return -1;
    }
    // Looking at 33 characters is enough to tell a name of 32, the longest accepted, from a longer
    // one without scanning further.
    const size_t nLen = ::strnlen(pcName, 33);
    if (nLen < 1 || nLen > 32 || !pnRx || !pnTx)
    {
        LOG_PRINT(ERROR, "unkown device\n");
        return -1;
    }
    // The name travels as one argument: no shell ever reads it.
    const std::string strName(pcName, nLen);
    std::string strOut;
    int nStatus = 0;
    if (const int nRet = RunProgramOutput({"ethtool", "-S", strName}, strOut, kMaxCommandOutput, &nStatus);
        nRet != 0)
    {
        LOG_PRINT(ERROR, "Exec %s failed.", ("ethtool -S " + strName).c_str());
        return -1;
    }
    uint64_t nValue = 0;
    // The receive count is stored before the transmit line is looked up, so after a failure *pnRx
    // may already be new; the pair is valid only when 0 is returned.
    if (StatValue(strOut, "rx_bytes_phy", nValue) != 0)
        return -1;
    *pnRx = nValue;
    LOG_PRINT(DEBUG, "Get recx data %lld.\n", static_cast<long long>(nValue));
    if (StatValue(strOut, "tx_bytes_phy", nValue) != 0)
        return -1;
    *pnTx = nValue;
    LOG_PRINT(DEBUG, "Get sendx data %lld.\n", static_cast<long long>(nValue));
    return 0;
}

int GetRdmaBandwidth(const std::vector<std::string>& vNames, std::vector<uint64_t>& vRx, std::vector<uint64_t>& vTx,
                     std::vector<std::string>& vMacs)
{
    // The lists are appended to, not cleared. The first interface whose counters fail ends the
    // call, and the entries of those before it remain.
    for (const std::string& strName : vNames)
    {
        uint64_t nRx = 0;
        uint64_t nTx = 0;
        if (const int nRet = GetEthtoolByteCount(strName.c_str(), &nRx, &nTx); nRet < 0)
        {
            LOG_PRINT(ERROR, "Get device [ %s ] rdma bandwidth failed.\n", strName.c_str());
            return nRet;
        }
        std::array<uint8_t, 6> abMac{};
        GetMacAddress(strName.c_str(), &abMac);   // an unreadable address shows as zeros
        // Six pairs of hex digits, five colons and the terminator make 18 bytes.
        char acMac[18];
        std::snprintf(acMac, sizeof acMac, "%02X:%02X:%02X:%02X:%02X:%02X", abMac[0], abMac[1], abMac[2], abMac[3],
                      abMac[4], abMac[5]);
        // The three lists grow together, after everything that can end the call, so an index means
        // the same interface in each if they started with equal lengths.
        vMacs.emplace_back(acMac);
        vRx.push_back(nRx);
        vTx.push_back(nTx);
    }
    return 0;
}

int GetInterfaceNames(std::vector<std::string>& vNames)
{
    ifaddrs* pList = nullptr;
    if (::getifaddrs(&pList) != 0)
    {
        LOG_PRINT(ERROR, "Get ifaddrs failed.\n");
        return -1;
    }
    // Ownership is taken before the returns below, so each of them frees the list. The names are
    // copied into vNames because ifa_name dies with the list.
    const std::unique_ptr<ifaddrs, CIfAddrsFree> oList(pList);
    LOG_PRINT(DEBUG, "Begin push device name.\n");
    if (!pList)
    {
        LOG_PRINT(DEBUG, "Get head pointer is null.\n");
        return 0;
    }
    for (const ifaddrs* p = pList; p; p = p->ifa_next)
    {
        // An entry may have no address, so the null test must come before sa_family is read. The
        // list has one entry per address: an interface with two IPv4 addresses is named twice, one
        // with none not at all.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name)
            continue;
        vNames.emplace_back(p->ifa_name);
        LOG_PRINT(DEBUG, "%s.\n", p->ifa_name);
    }
    return 0;
}

} // namespace qktools
