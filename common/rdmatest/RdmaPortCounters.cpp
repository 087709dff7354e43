// Port counters read around each report line, from the device's port directory in sysfs.
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaOob.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Read when counters are opened, so a new root has no effect on counters that are already open.
std::string g_sRoot = "/sys/class/infiniband";

// A name is pasted into a path: it must stay one plain file name.
bool SafeName(const char* pc, size_t nLen)
{
    // An empty name is refused too, which makes "a,,b" and a trailing comma fail in
    // parse_counter_list.
    if (nLen == 0) return false;
    const std::string s(pc, nLen);
    return s.find('/') == std::string::npos && s.find("..") == std::string::npos;
}

// Copes with a half-built list: a null counters array, null names and an fd of -1 are all
// accepted. The record itself is freed as well, so the caller's pointer is dead afterwards.
void FreeList(port_counters* pst)
{
    if (pst == nullptr) return;
    for (int i = 0; pst->counters != nullptr && i < pst->count; ++i)
    {
        if (pst->counters[i].fd >= 0) ::close(pst->counters[i].fd);
        free(pst->counters[i].name);
    }
    free(pst->counters);
    free(pst->text);
    free(pst);
}

// Reads the counter's current value; false when the file gave nothing.
bool ReadValue(port_counter& st)
{
    // Room for 21 characters and a terminator. pread at offset 0 rereads the value from the start,
    // so the file stays open between reports. prev moves only after a successful read.
    char ac[22] = {};
    const ssize_t n = ::pread(st.fd, ac, 21, 0);
    if (n <= 0) return false;
    ac[n] = '\0';
    st.prev = st.cur;
    st.cur = strtoll(ac, nullptr, 10);
    return true;
}
}  // namespace

void set_port_counters_root(const char* root)
{
    g_sRoot = root != nullptr ? root : "/sys/class/infiniband";
}

// Checks the names and keeps a copy of the text; no file is touched until open_port_counters. The
// loop runs one step past the last character so that the final name is checked without a comma
// behind it. A refusal leaves *counters null.
int parse_counter_list(const char* text, port_counters** counters)
{
    *counters = nullptr;
    const size_t nLen = strlen(text);
    int nCount = nLen == 0 ? 0 : 1;
    for (size_t i = 0, nStart = 0; i <= nLen; ++i)
    {
        if (i < nLen && text[i] != ',') continue;
        if (nLen != 0 && !SafeName(text + nStart, i - nStart)) return 1;
        if (i < nLen) ++nCount;
        nStart = i + 1;
    }
    auto* pst = static_cast<port_counters*>(calloc(1, sizeof(port_counters)));
    char* pcText = strdup(text);
    if (pst == nullptr || pcText == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    pst->text = pcText;
    pst->count = nCount;
    *counters = pst;
    return 0;
}

// Takes over the record on failure: each error path after the null test frees it, so the caller
// must drop its pointer when 1 comes back.
int open_port_counters(port_counters* pst, const char* ib_dev, int port)
{
    if (pst == nullptr) return 1;
    // Asks for at least one element, since calloc of zero may return null and look like a lack of
    // memory.
    pst->counters = static_cast<port_counter*>(calloc(static_cast<size_t>(pst->count > 0 ? pst->count : 1), sizeof(port_counter)));
    if (pst->counters == nullptr)
    {
        FreeList(pst);
        return 1;
    }
    // Must precede the first exit below: calloc leaves 0, a valid descriptor, and FreeList would
    // close standard input.
    for (int i = 0; i < pst->count; ++i) pst->counters[i].fd = -1;
    const std::string sDev = ib_dev != nullptr ? ib_dev : "";
    char acDir[PATH_MAX];
    const std::string sDirPath = g_sRoot + "/" + sDev + "/ports/" + std::to_string(port);
    if (!SafeName(sDev.data(), sDev.size()) || realpath(sDirPath.c_str(), acDir) == nullptr)
    {
        FreeList(pst);
        return 1;
    }
    // The closing slash makes the prefix test exact: without it, port 1's directory would also
    // match a file under ports/10.
    const std::string sDir = std::string(acDir) + "/";
    const std::string sText = pst->text;
    size_t nStart = 0;
    for (int i = 0; i < pst->count; ++i)
    {
        const size_t nComma = sText.find(',', nStart);
        const std::string sName = sText.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart);
        nStart = nComma == std::string::npos ? sText.size() : nComma + 1;
        char acReal[PATH_MAX];
        const std::string sPath = sDirPath + "/" + sName;
        // The resolved file must still lie in the port's directory (no link leads out of it).
        if (!SafeName(sName.data(), sName.size()) || realpath(sPath.c_str(), acReal) == nullptr ||
            std::string(acReal).compare(0, sDir.size(), sDir) != 0)
        {
            FreeList(pst);
            return 1;
        }
        pst->counters[i].name = strdup(sName.c_str());
        pst->counters[i].fd = ::open(acReal, O_RDONLY | O_CLOEXEC);
        if (pst->counters[i].name == nullptr || pst->counters[i].fd < 0)
        {
            FreeList(pst);
            return 1;
        }
    }
    // Takes the starting values, so the first report shows the growth since the open and not the
    // counter's whole total.
    for (int i = 0; i < pst->count; ++i) ReadValue(pst->counters[i]);
    return 0;
}

void read_port_counters(port_counters* pst)
{
    if (pst == nullptr || pst->counters == nullptr) return;
    for (int i = 0; i < pst->count; ++i)
        if (!ReadValue(pst->counters[i])) break;
    for (int i = 0; i < pst->count; ++i)
    {
        const port_counter& st = pst->counters[i];
        // The report shows growth, not totals: 1000 followed by 1500 prints 500.
        const unsigned long long nDelta = static_cast<unsigned long long>(st.cur) - static_cast<unsigned long long>(st.prev);
        printf("\t%s=%llu\n", st.name, nDelta);
    }
    printf("\n");
}

void close_port_counters(port_counters* pst)
{
    FreeList(pst);
}
