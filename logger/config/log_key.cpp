#include "config/log_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/HexText.h"
#include "log/Owners.h"

namespace {

// Wiped on every exit path, so no copy of the key outlives the read.
class CKeyBuffer
{
public:
    CKeyBuffer() = default;
    ~CKeyBuffer() { ::explicit_bzero(m_acText, sizeof(m_acText)); }
    CKeyBuffer(const CKeyBuffer&) = delete;
    CKeyBuffer& operator=(const CKeyBuffer&) = delete;
    char* Data() noexcept { return m_acText; }
    static constexpr size_t Capacity() noexcept { return sizeof(m_acText); }

private:
    char m_acText[128];   // 32 digits and room for white space; a longer file is refused
};

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

int LoadLogKeyFile(const char* pcPath, uint8_t (&aucKey)[LOG_KEY_LEN])
{
    ::explicit_bzero(aucKey, sizeof(aucKey));
    if (!pcPath || !*pcPath)
        return -EINVAL;
    const qktools::CUniqueFd oFd(::open(pcPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!oFd.IsOpen())
        return -errno;
    struct stat stFile{};
    if (::fstat(oFd.Get(), &stFile) != 0)
        return -errno;
    if (!S_ISREG(stFile.st_mode))   // a pipe or device would block or never end
        return -EINVAL;

    CKeyBuffer oText;
    size_t nLen = 0;
    for (;;)
    {
        const ssize_t n = ::read(oFd.Get(), oText.Data() + nLen, CKeyBuffer::Capacity() - nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        nLen += static_cast<size_t>(n);
        if (nLen == CKeyBuffer::Capacity())
            return -EINVAL;
    }

    const char* pcBegin = oText.Data();
    const char* pcEnd = oText.Data() + nLen;
    while (pcBegin < pcEnd && IsBlank(*pcBegin))
        ++pcBegin;
    while (pcEnd > pcBegin && IsBlank(pcEnd[-1]))
        --pcEnd;
    if (pcEnd - pcBegin != 2 * LOG_KEY_LEN)
        return -EINVAL;
    for (size_t i = 0; i < LOG_KEY_LEN; ++i)
    {
        const int nHigh = qktools::HexDigitValue(pcBegin[2 * i]);
        const int nLow = qktools::HexDigitValue(pcBegin[2 * i + 1]);
        if (nHigh < 0 || nLow < 0)
        {
            ::explicit_bzero(aucKey, sizeof(aucKey));
            return -EINVAL;
        }
        aucKey[i] = static_cast<uint8_t>(nHigh << 4 | nLow);
    }
    return 0;
}
