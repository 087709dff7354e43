/*
 * Turns a small text file into the 16 bytes of the log cipher's key, or into an error code with a
 * readable reason. The file is opened first and then judged through its descriptor: kind, owner,
 * write permission and size must all pass before a byte of it is read. The text then goes into a
 * self-wiping buffer, is trimmed of blanks and decoded pair by pair. The caller's key array is
 * zeroed at the start, so no failure leaves an old or partial key in it.
 */
#include "config/log_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

/// Whether a group other than root's and this process's has the mode bits nBits of the file.
bool ForeignGroupHas(const struct stat& st, mode_t nBits) noexcept
{
    // Only the effective group is compared: a file whose group the process holds merely as a
    // supplementary one counts as foreign.
    return (st.st_mode & nBits) != 0 && st.st_gid != 0 && st.st_gid != ::getegid();
}

std::string ModeText(const struct stat& st)
{
    char acMode[8] = {};
    std::snprintf(acMode, sizeof(acMode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return acMode;
}

/// Refusal of a key file others could change; empty when it is this user's or root's alone.
std::string ForeignControl(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "it is owned by user " + std::to_string(st.st_uid);
    if ((st.st_mode & S_IWOTH) != 0 || ForeignGroupHas(st, S_IWGRP))
        return "others may write it (mode " + ModeText(st) + ")";
    return {};
}

int Refuse(std::string* pstrWhy, int nRet, const std::string& strWhy)
{
    // The reason is optional, the code is not: callers passing null still get nRet.
    if (pstrWhy)
        *pstrWhy = strWhy;
    return nRet;
}

int RefuseErrno(std::string* pstrWhy, int nErr)
{
    // nErr arrives by value, so later library calls that change errno cannot alter the code
    // returned.
    return Refuse(pstrWhy, -nErr, std::strerror(nErr));
}

} // namespace

int LoadLogKeyFile(const char* pcPath, uint8_t (&aucKey)[LOG_KEY_LEN], std::string* pstrWhy, std::string* pstrWarning)
{
    ::explicit_bzero(aucKey, sizeof(aucKey));
    if (pstrWhy)
        pstrWhy->clear();
    if (pstrWarning)
        pstrWarning->clear();
    if (!pcPath || !*pcPath)
        return Refuse(pstrWhy, -EINVAL, "no file is named");
    const qktools::CUniqueFd oFd(::open(pcPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!oFd.IsOpen())
        return RefuseErrno(pstrWhy, errno);
    // Examining the open descriptor, not the path, ties the checks to the very file read below,
    // even if the path is replaced meanwhile.
    struct stat stFile{};
    if (::fstat(oFd.Get(), &stFile) != 0)
        return RefuseErrno(pstrWhy, errno);
    if (S_ISDIR(stFile.st_mode))
        return Refuse(pstrWhy, -EINVAL, "it is a directory");
    if (!S_ISREG(stFile.st_mode))   // a pipe or device would block or never end
        return Refuse(pstrWhy, -EINVAL, "it is not a regular file");
    if (const std::string strForeign = ForeignControl(stFile); !strForeign.empty())
        return Refuse(pstrWhy, -EACCES, strForeign);
    const std::string strTooLong = "it is longer than " + std::to_string(CKeyBuffer::Capacity() - 1)
                                   + " bytes: a key is 32 hexadecimal digits";
    // 127 bytes pass and 128 are refused. The read loop applies the same limit again, since the
    // file may grow after this check.
    if (stFile.st_size >= static_cast<off_t>(CKeyBuffer::Capacity()))
        return Refuse(pstrWhy, -EINVAL, strTooLong);

    CKeyBuffer oText;
    size_t nLen = 0;
    for (;;)
    {
        // The count requested is at least 1 here, because a full buffer returns below; a result of
        // 0 therefore means end of file.
        const ssize_t n = ::read(oFd.Get(), oText.Data() + nLen, CKeyBuffer::Capacity() - nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return RefuseErrno(pstrWhy, errno);
        if (n == 0)
            break;
        nLen += static_cast<size_t>(n);
        if (nLen == CKeyBuffer::Capacity())
            return Refuse(pstrWhy, -EINVAL, strTooLong);
    }

    const char* pcBegin = oText.Data();
    const char* pcEnd = oText.Data() + nLen;
    while (pcBegin < pcEnd && IsBlank(*pcBegin))
        ++pcBegin;
    while (pcEnd > pcBegin && IsBlank(pcEnd[-1]))
        --pcEnd;
    if (pcEnd == pcBegin)
        return Refuse(pstrWhy, -EINVAL, "it is empty");
    // Blanks between digits count towards the 32 characters, and then fail the digit check.
    if (pcEnd - pcBegin != 2 * LOG_KEY_LEN)
        return Refuse(pstrWhy, -EINVAL,
                      "it holds " + std::to_string(pcEnd - pcBegin) + " characters where 32 hexadecimal digits are needed");
    // Two digits make one byte, high half first: "3f" gives 3 << 4 | 15 = 63.
    for (size_t i = 0; i < LOG_KEY_LEN; ++i)
    {
        const int nHigh = qktools::HexDigitValue(pcBegin[2 * i]);
        const int nLow = qktools::HexDigitValue(pcBegin[2 * i + 1]);
        if (nHigh < 0 || nLow < 0)
        {
            ::explicit_bzero(aucKey, sizeof(aucKey));
            return Refuse(pstrWhy, -EINVAL, "it holds a character that is not a hexadecimal digit");
        }
        aucKey[i] = static_cast<uint8_t>(nHigh << 4 | nLow);
    }
    // Reached only with a complete key, so a refused file never carries a warning.
    if (pstrWarning && ((stFile.st_mode & S_IROTH) != 0 || ForeignGroupHas(stFile, S_IRGRP)))
        *pstrWarning = "others may read it (mode " + ModeText(stFile) + "): the logs' key is not secret";
    return 0;
}
