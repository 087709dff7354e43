#pragma once

// A simulated host's files are reached below its directory only. The directory itself is what the
// user named and may be a link; no link below it is followed, so that a link someone placed in a
// host (mem/ to another directory, dict.txt to a file of theirs) never has the simulator write,
// empty or map anything elsewhere.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qktools::sim {

/// Opens strRel ("host.json", "mem/die0.mem") below strDir; a link at any of its components fails
/// with ELOOP. @return the descriptor (O_CLOEXEC), or -1 with errno.
int OpenBelowHost(const std::string& strDir, const std::string& strRel, int nFlags, mode_t nMode = 0644);

/// OpenBelowHost for strPath, a path under strDir as the host's path helpers make them
/// (strDir + "/mem/die0.core3.journal"); ENOENT for a path elsewhere.
int OpenHostPath(const std::string& strDir, const std::string& strPath, int nFlags, mode_t nMode = 0644);

/// The status of strRel below strDir, of a link itself where one stands; no link below strDir is
/// followed. @return 0, or -1 with errno.
int StatBelowHost(const std::string& strDir, const std::string& strRel, struct stat& st);

/// Why no host may be made in strDir: an empty name, something not a directory, or a directory
/// that holds anything but a simulated host's files ("mem/thesis.txt is no file of a simulated
/// host", "mem is a symbolic link"). Empty when a host may be made there: the directory is
/// missing, empty, or holds a host (whole or broken) and nothing else. qksim asks before it makes a
/// host; CSimHost::Create itself only never writes through a link nor removes what is not a die's.
std::string HostPlaceProblem(const std::string& strDir);

/// Removes the die files a host keeps in mem/ (memory, journals, locks: only the names qksim makes,
/// not whatever else matches die<N>.* or pcie<N>.*) and nothing else, without following a link.
/// @return 0 or -errno.
int RemoveDieFiles(const std::string& strDir);

} // namespace qktools::sim
