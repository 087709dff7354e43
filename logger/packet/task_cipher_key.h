#pragma once

#include <cstdint>

/// Key of the log cipher (16 bytes) for the binary logs and the dump file: the key of the
/// configured key file when one was loaded, else the built-in key, which keeps files readable
/// by existing readers. Null when a configured key file could not be used: nothing is then
/// enciphered with another key. The key is never logged or printed.
const uint8_t* GetLogCipherKey();
