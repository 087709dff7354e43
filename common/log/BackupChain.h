#pragma once

#include <string>

namespace qktools {

/// The backups of one log file in its directory, B.1 the newest and at most nMax of them: how every
/// writer of the log tree rotates, raw chunk files and text files alike.
/// A writer counts the chain the run before left (Find) and every file it opens (Opened), so a
/// rotation shifts exactly the names that may be there, and after a restart the first one shifts them
/// all rather than moving the file onto B.1. The renames go from the oldest down, each onto the name
/// the one before vacated, so no backup is removed before its successor is in place. One that fails
/// leaves a gap there, with the backups above it already shifted: the next shift goes on from that
/// rename, since shifting them again would overwrite one that is still to be kept.
class CBackupChain
{
public:
    CBackupChain() = default;
    /// bBeforeExtension: backups are named as spdlog names them ("core.1.txt"), else "core.bin.1".
    /// nMax below 1 keeps one backup.
    CBackupChain(std::string strName, int nMax, bool bBeforeExtension);

    /// The name of backup n (0: the file itself).
    std::string Name(int n) const;

    /// Counts the backups found beside the file in nDirFd: the highest n up to the most kept whose
    /// name is there (looked at, never followed). A gap below it is shifted as a name that is not
    /// there: every backup keeps its place in the order.
    void Find(int nDirFd);
    /// The file, opened, is part of the chain that the next shift moves.
    void Opened() noexcept;

    /// Moves the file to B.1 and each backup one up, in nDirFd; nDirFd is -errno when the directory
    /// cannot be reached, and -ENOENT (a directory removed) holds nothing to move.
    /// @return 0, or the errno that stopped the shift (the file itself stays the current one).
    int Shift(int nDirFd);

    /// A shift that failed (nErr, strWhy) is said once until one succeeds, with what became of the file.
    void Say(int nErr, const std::string& strFile, const std::string& strWhy, bool bReopened);

private:
    std::string m_strName;
    int m_nMax = 1;
    bool m_bBeforeExtension = false;
    int m_nCount = 0;          // the file and the backups that may be there
    int m_nResumeAt = 0;       // a shift stopped before moving B.(n-1) to B.n: the next goes on from n
    bool m_bFailSaid = false;
};

} // namespace qktools
