/*
 * Starts a program with posix_spawnp, collects its standard output through a pipe and waits for it
 * to end. RunProgramOutput sets up the pipe and the child's descriptors, reads until the pipe
 * closes, and then collects the exit status. The order matters: the parent's write end must be
 * closed before reading, and the child must be waited for once it has started.
 */
#include "log/ProcessOutput.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "log/Owners.h"

extern char** environ;

namespace qktools {

namespace {

/// File actions of a spawn, destroyed on every path.
class CSpawnActions
{
public:
    CSpawnActions() { m_nInit = ::posix_spawn_file_actions_init(&m_st); }
    // Destroys the actions only if they were initialised; otherwise there is nothing valid to
    // destroy.
    ~CSpawnActions()
    {
        if (m_nInit == 0)
            ::posix_spawn_file_actions_destroy(&m_st);
    }
    CSpawnActions(const CSpawnActions&) = delete;
    CSpawnActions& operator=(const CSpawnActions&) = delete;
    int Init() const { return m_nInit; }
    posix_spawn_file_actions_t* Get() { return &m_st; }

private:
    posix_spawn_file_actions_t m_st{};
    int m_nInit;
};

} // namespace

int RunProgramOutput(const std::vector<std::string>& vArgs, std::string& strOut, size_t nMaxBytes, int* pnStatus)
{
    strOut.clear();
    if (vArgs.empty() || vArgs[0].empty())
        return -EINVAL;
    // The pointers borrow the strings in vArgs, which must stay unchanged until the spawn. The
    // const_cast serves the argument type of posix_spawnp, which does not write to them.
    std::vector<char*> vArgv;
    for (const std::string& str : vArgs)
        vArgv.push_back(const_cast<char*>(str.c_str()));
    vArgv.push_back(nullptr);

    int anPipe[2];
    // With O_CLOEXEC neither pipe end survives into the started program; the dup2 action below
    // gives it a standard output without that flag.
    if (::pipe2(anPipe, O_CLOEXEC) != 0)
        return -errno;
    CUniqueFd oRead(anPipe[0]);
    CUniqueFd oWrite(anPipe[1]);
    CSpawnActions oActions;
    int nErr = oActions.Init();
    // The posix_spawn functions return the error number instead of setting errno, so it is carried
    // through nErr and the first failure skips the remaining steps.
    if (nErr == 0)
        nErr = ::posix_spawn_file_actions_addopen(oActions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (nErr == 0)
        nErr = ::posix_spawn_file_actions_addopen(oActions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (nErr == 0)
        nErr = ::posix_spawn_file_actions_adddup2(oActions.Get(), oWrite.Get(), STDOUT_FILENO);
    pid_t nPid = -1;
    if (nErr == 0)
        nErr = ::posix_spawnp(&nPid, vArgv[0], oActions.Get(), nullptr, vArgv.data(), environ);
    oWrite.Reset();   // the child's copy alone keeps the pipe open: its end is our end of input
    if (nErr != 0)
        return -nErr;
    char acBuf[4096];
    for (;;)
    {
        const ssize_t n = ::read(oRead.Get(), acBuf, sizeof acBuf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Caps the stored text without ending the loop: with a limit of 10 and 8 bytes held, 2
        // more are kept and later reads add nothing. The comparison keeps the unsigned subtraction
        // from wrapping.
        const size_t nRoom = nMaxBytes > strOut.size() ? nMaxBytes - strOut.size() : 0;
        strOut.append(acBuf, static_cast<size_t>(n) < nRoom ? static_cast<size_t>(n) : nRoom);
    }
    oRead.Reset();   // before the wait: a child still writing gets EPIPE instead of blocking on a full pipe
    int nWait = 0;
    pid_t nDone;
    // A signal may interrupt the wait; giving up then would leave the ended child as a zombie.
    do
        nDone = ::waitpid(nPid, &nWait, 0);
    while (nDone < 0 && errno == EINTR);
    if (nDone < 0)
        return -errno;
    if (pnStatus)
        *pnStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return 0;
}

} // namespace qktools
