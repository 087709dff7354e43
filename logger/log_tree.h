#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/DevInfoLayout.h"
#include "log/Owners.h"

#define LOG_NO_SN_DIR       "__NO-SN__"   // device level of a card without a serial number
#define LOG_DIR_PATH_LEN    1024
#define LOG_FILE_PATH_LEN   2048
#define LOG_LOGGER_NAME_LEN 64
#define LOG_SECONDS_PER_DAY 86400

/// Where the collector reads the time of day: the day roll and the retention follow it, so a
/// test can move it across midnight.
using LogClock = std::function<time_t()>;

/// The system clock in whole seconds.
time_t SystemLogClock();

/// "%Y%m%d" of t in local time.
std::string FormatLogDay(time_t t);
/// Local 00:00:00 of the day of t.
time_t LocalMidnightOf(time_t t);

/// A card's serial number as one directory name. The text comes from the card, so '/' and
/// control characters become '_', and "." and ".." (which would leave the device level) become
/// "_" and "__"; an empty serial is "__NO-SN__". Every other serial is kept as it is.
std::string SafeSerialName(std::string_view svSerial);

/// Whether the collector can make its tree below the base: the base, or the nearest of its
/// parents that exists, is a directory it may write in and can make a file in (an empty file is
/// made there and removed at once).
/// @return 0, or the errno that stands in the way (EACCES, EROFS, ENOTDIR and the like).
int CheckLogBase(const char* pcBase);

/// What the log tree needs of the device that holds a core's die.
struct T_LOG_DEVICE_FACTS
{
    qktools::EBoardFamily eFamily;
    bool bVirtFn;            // is_physfn 0 and is_virtfn 1
    int nPfn;                // PF number of its sys_cfg
    std::string strSerial;   // unid as the card reports it
    int nDeviceId;           // the id the device lookup by device id compares
    bool bSerialShared = false;   // another polled card has the same serial directory (or none either)
};

/// Only dies that are polled get a logger: every die of a KW100-family card, and of a
/// KX100-family card only physical function 0.
bool IsPolledDevice(const T_LOG_DEVICE_FACTS& tDev);

/// The device level: the safe serial name in serial-number mode, else "dev" and the device id.
std::string LogDeviceDirName(const T_LOG_DEVICE_FACTS& tDev, bool bSnAsPathname);

/// Where a core's directory lies below the base.
struct T_CORE_DIR
{
    std::string strDay;      // eight digits
    std::string strDev;      // the device level
    std::string strBelow;    // "die0" or "die0/smcu"
    std::string strSerial;   // the card's serial as it reports it
    bool bClaim = false;     // a device level named by number: its card is checked before it is used
    int nKeep = 1;           // sets of other cards kept aside
};

/// One core's place in the tree: directory, file and logger name as they are said, and the directory
/// as the tree reaches it below its base.
struct T_CORE_LOG_TARGET
{
    std::string strDir;
    std::string strFile;
    std::string strName;
    T_CORE_DIR tDir{};
};

struct T_CORE_LOG_PLACE
{
    const char* pcBasePath;    // empty or null: the default base
    std::string strDay;        // eight digits
    bool bSnAsPathname;
    bool bMcuSubDir;
    int nFileType;             // 1 ".bin", otherwise ".txt"
    int nKeep = 1;             // sets of other cards kept aside
};

/// The MCU type of a core name: the text before its first '_'.
std::string McuTypeOf(std::string_view svCoreName);

/// The tree's layout, in one place: base/day/device/die<N>[/type]/<core>.bin or .txt.
T_CORE_LOG_TARGET MakeCoreLogTarget(const T_CORE_LOG_PLACE& tPlace, const T_LOG_DEVICE_FACTS& tDev, int nDieId,
                                    const char* pcCoreName);

#define LOG_CARD_MARKER "card_serial"   // in a device directory named by number: the card that writes it

/// What ClaimDeviceDir found and did.
struct T_DEVICE_DIR_CLAIM
{
    bool bMovedAside = false;   // another card's files were moved aside
    std::string strOldCard;     // that card's serial as its marker held it; empty when unreadable
    std::string strAside;       // where they went ("dev1.1" below the day directory)
    int nError = 0;             // errno of the step that failed; 0 when all went well
};

/// A card's serial as its marker holds it: exactly, printable bytes as they are and every other byte
/// (and '\\') as \xNN, so that serials that differ in any byte differ in their markers.
std::string CardMarkerText(std::string_view svSerial);

/// A device directory named by number ("dev1") may be another card's after a change of cards: the
/// marker LOG_CARD_MARKER in it holds the serial number (as CardMarkerText gives it) of the card
/// whose files it holds. The directory of another card, one whose marker is not a readable regular
/// file, and one that holds files but no marker, are moved aside as a rotation moves a file:
/// dev1.(n-1) to dev1.n (at most nKeep of them, the oldest removed), dev1 to dev1.1; a fresh dev1
/// is made for strSerial. Works below the day directory's descriptor: no link at the device
/// directory or at the marker is followed, and the marker is written under a temporary name and
/// renamed into place.
T_DEVICE_DIR_CLAIM ClaimDeviceDir(int nDayFd, const std::string& strDevName, const std::string& strSerial, int nKeep);

/// True for a name of exactly eight decimal digits, the name of a day directory.
bool IsDayDirName(std::string_view svName);

/// Removes, with everything in them, the day directories directly under the base nBaseFd whose last
/// change lies more than nSaveDay whole days before tNow (age = (tNow - mtime) / 86400, rounded
/// down). Only real directories with day names are touched: never the base itself, never a file,
/// a symbolic link or a directory of another name, and no link inside a removed tree is followed.
/// @return the number of day directories removed; -errno when the base cannot be read. A day
/// directory that could not be removed whole leaves its errno in *pnFailed.
int PruneDayDirs(int nBaseFd, time_t tNow, int nSaveDay, int* pnFailed = nullptr);

/// The collector's log tree. Its rules, in one place:
/// - The base is opened once, as it is named (it may be a link: it is the caller's choice), made
///   when missing, and held for the run; it is made and opened again only when it has been removed.
/// - Everything below it (day, device, die and type directories, the card markers and their
///   set-asides, the pruning of old days, the lock, the cores' files and their rotations) is reached
///   from that descriptor one name at a time, never through a link and never by a path; a link, a
///   FIFO or a file where a directory belongs is refused, not followed, and the refusal said.
/// - The base is locked for the run; each pass checks that the lock is still the file held, takes
///   it again when its file went, and says so and ends the run when another collector holds it.
/// Thread-safe: the cores' writers reach their directories through it while the run's pass checks it.
class CLogTree
{
public:
    /// @return 0; -1 when the base cannot be opened or locked (said on standard error).
    int Open(const std::string& strBase);
    /// Once a pass. @return 0; -1 when the base is another collector's now, or its lock is refused (said).
    int Check();
    const std::string& Base() const noexcept { return m_strBase; }

    /// Checks the card of a device level by number (ClaimDeviceDir), saying what was moved aside and
    /// a marker that cannot be checked or written. @return 0, or the errno that stands in the way.
    int Claim(const T_CORE_DIR& tDir);
    /// Opens a core's directory, made when missing, after its card's check. @return a descriptor, or
    /// -errno with strWhy saying why.
    int OpenCoreDir(const T_CORE_DIR& tDir, std::string& strWhy);
    /// PruneDayDirs on the held base; a failure is said on standard error. @return the number removed.
    int PruneDays(time_t tNow, int nSaveDay);

private:
    int ReachBaseLocked(std::string& strWhy);
    int ClaimLocked(const T_CORE_DIR& tDir);

    std::mutex m_mtx;
    std::string m_strBase;
    qktools::CUniqueFd m_oBase;
    bool m_bLost = false;                        // another collector holds the base: nothing more is written
    std::map<std::string, int> m_mapClaimSaid;   // a device level's last failure said, by its path
};
