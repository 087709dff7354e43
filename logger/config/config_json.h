#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define LOG_CFG_PATH_LEN            256
#define LOG_CFG_SAVE_DAY            7
#define LOG_CFG_LOGFILE_SIZE        20971520    // 20 MiB
#define LOG_CFG_LOGFILE_SIZE_MIN    204800
#define LOG_CFG_LOGFILE_SIZE_MAX    209715200   // 200 MiB
#define LOG_CFG_LOGFILE_BAK_CNT     10
#define LOG_CFG_LOGFILE_BAK_CNT_MAX 100
#define LOG_CFG_BASE_PATH           "/var/log/qklog/fwlog"
#define LOG_KEY_LEN                 16
#define LOG_CFG_NAME_MAX            1024        // a configuration path this long or longer is refused
#define LOG_CFG_REFUSED             (-2)        // ReadConfigFile: the named file is not to be used

/// State of the log cipher's key after loading.
#define LOG_KEY_NONE     0    // no key file named: the built-in key serves
#define LOG_KEY_LOADED   1
#define LOG_KEY_UNUSABLE (-1) // a key file was named but could not be used

/// The collector's tunables from its JSON configuration.
struct T_LOG_CONFIG
{
    int32_t save_day;
    int32_t thread_num;                   // 0: chosen from the online processors
    int32_t each_logfile_size;
    int32_t logfile_bak_cnt;
    char log_base_path[LOG_CFG_PATH_LEN];
    char dict_file[LOG_CFG_PATH_LEN];     // empty: the application's default dictionary
    bool loaded;                          // the loader ran to its end
    char log_key_file[LOG_CFG_PATH_LEN];  // key file of the log cipher; empty: the built-in key
    int32_t log_key_state;                // LOG_KEY_*
    uint8_t log_key[LOG_KEY_LEN];         // valid when log_key_state is LOG_KEY_LOADED
    std::string refusal;                  // why the file was refused ("is larger than ..."); empty if not
    std::vector<std::string> notes;       // keys given but not taken, each with the reason
    std::string log_key_why;              // why the key file is LOG_KEY_UNUSABLE ("it is empty")

    ~T_LOG_CONFIG();                      // wipes the key
};

/// Resets the record (thread_num 0, texts cleared, not loaded) and loads the file.
/// @return the result of LoadJsonFile.
int InitLogConfig(T_LOG_CONFIG& tCfg, const char* pcPath);

/// Reads the keys of the file's top-level object into the record, each bounded; an absent
/// key takes its default. A file that cannot be read or parsed has every key absent.
/// A text key that is given but cannot be taken keeps its default, and is noted in `notes`.
/// @return 1 with `loaded` set; -1 for no path, a path of 1,024 characters or more, a file refused
/// for its size or nesting (`refusal` says why), or a failure.
int LoadJsonFile(T_LOG_CONFIG& tCfg, const char* pcPath);

/// Clamps the four numbers to their bounds.
void ApplyLogConfigBounds(T_LOG_CONFIG& tCfg);
