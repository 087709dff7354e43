#pragma once

#include <cstdint>
#include <string>

#include "config/config_json.h"

/// Reads the log cipher's key: a regular file holding 32 hexadecimal digits, white space
/// around them allowed. The key is never logged; buffers that held it are wiped.
/// A key file that others may change chooses the cipher of every log: one that a user other than
/// this one or root owns, or that others (or a group not this process's nor root's) may write,
/// is refused. One that they may read is taken, and that is said in pstrWarning.
/// @return 0 with the key filled; -errno when the file cannot be opened or read; -EACCES when
/// others may change it; -EINVAL for any other content (aucKey then zeroed). pstrWhy, when
/// given, says why a file was refused ("it is empty").
int LoadLogKeyFile(const char* pcPath, uint8_t (&aucKey)[LOG_KEY_LEN], std::string* pstrWhy = nullptr,
                   std::string* pstrWarning = nullptr);
