#pragma once

#include <cstdint>

#include "config/config_json.h"

/// Reads the log cipher's key: a regular file holding 32 hexadecimal digits, white space
/// around them allowed. The key is never logged; buffers that held it are wiped.
/// @return 0 with the key filled; -errno when the file cannot be opened or read; -EINVAL
/// for any other content (aucKey then zeroed).
int LoadLogKeyFile(const char* pcPath, uint8_t (&aucKey)[LOG_KEY_LEN]);
