#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "driver/DevInfoLayout.h"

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

/// One core's place in the tree: directory, file and logger name.
struct T_CORE_LOG_TARGET
{
    std::string strDir;
    std::string strFile;
    std::string strName;
};

struct T_CORE_LOG_PLACE
{
    const char* pcBasePath;    // empty or null: the default base
    std::string strDay;        // eight digits
    bool bSnAsPathname;
    bool bMcuSubDir;
    int nFileType;             // 1 ".bin", otherwise ".txt"
};

/// The MCU type of a core name: the text before its first '_'.
std::string McuTypeOf(std::string_view svCoreName);

T_CORE_LOG_TARGET MakeCoreLogTarget(const T_CORE_LOG_PLACE& tPlace, const T_LOG_DEVICE_FACTS& tDev, int nDieId,
                                    const char* pcCoreName);

/// Makes a core's directory strDir and the base pcBase above it. The base is made as it is named;
/// below it no symbolic link is followed: a directory that is a link stays as it is, and the core
/// is then refused its file when it is opened (and its loss said).
void MakeCoreLogDir(const char* pcBase, const std::string& strDir);

#define LOG_CARD_MARKER "card_serial"   // in a device directory named by number: the card that writes it

/// What ClaimDeviceDir found and did.
struct T_DEVICE_DIR_CLAIM
{
    bool bMovedAside = false;   // another card's files were moved aside
    std::string strOldCard;     // that card's serial as its marker held it; empty when unreadable
    std::string strAside;       // where they went ("dev1.1" below the day directory)
    int nError = 0;             // errno of the step that failed; 0 when all went well
};

/// A device directory named by number ("dev1") may be another card's after a change of cards: the
/// marker LOG_CARD_MARKER in it holds the serial number (as SafeSerialName gives it) of the card
/// whose files it holds. The directory of another card, or one whose marker is not a readable
/// regular file, is moved aside as a rotation moves a file: dev1.(n-1) to dev1.n (at most nKeep
/// of them, the oldest removed), dev1 to dev1.1; a fresh dev1 is made for strSerial. A directory
/// without a marker is taken as it is. Works below the day directory's descriptor: no link at the
/// device directory or at the marker is followed, and the marker is written under a temporary
/// name and renamed into place.
T_DEVICE_DIR_CLAIM ClaimDeviceDir(const std::string& strDayDir, const std::string& strDevName,
                                  const std::string& strSerial, int nKeep);

/// True for a name of exactly eight decimal digits, the name of a day directory.
bool IsDayDirName(std::string_view svName);

/// Removes, with everything in them, the day directories directly under pcBase whose last
/// change lies more than nSaveDay whole days before tNow (age = (tNow - mtime) / 86400, rounded
/// down). Only real directories with day names are touched: never pcBase itself, never a file,
/// a symbolic link or a directory of another name, and no link inside a removed tree is followed.
/// @return the number of day directories removed; -errno when pcBase cannot be opened.
int PruneDayDirs(const char* pcBase, time_t tNow, int nSaveDay);
