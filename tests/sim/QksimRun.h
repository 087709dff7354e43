/*
 * Starts the tool as a child process, gathers its standard output through a pipe and waits for it
 * to end. A status of -1 means that no pipe was made or the child did not exit normally.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qktools::sim {

/// Runs the qksim tool with its arguments (no shell); exit status and standard output.
inline std::pair<int, std::string> RunQksim(const std::vector<std::string>& vArgs)
{
    int anPipe[2];
    if (::pipe(anPipe) != 0)
        return {-1, ""};
    const std::string strTool = QK_BINARY_DIR "/sim/qksim";
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        ::dup2(anPipe[1], 1);
        ::close(anPipe[0]);
        ::close(anPipe[1]);
        std::vector<char*> vArgv{const_cast<char*>(strTool.c_str())};
        for (const std::string& str : vArgs)
            vArgv.push_back(const_cast<char*>(str.c_str()));
        // execv finds the end of the arguments by this null pointer.
        vArgv.push_back(nullptr);
        ::execv(strTool.c_str(), vArgv.data());
        ::_exit(127);
    }
    ::close(anPipe[1]);
    std::string strOut;
    char ac[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(anPipe[0], ac, sizeof ac)) > 0;)
        strOut.append(ac, static_cast<size_t>(n));
    ::close(anPipe[0]);
    int nStatus = -1;
    ::waitpid(nPid, &nStatus, 0);
    return {WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1, strOut};
}

} // namespace qktools::sim
