/*
 * Adds a substring check to the shared capture helpers; an empty part is always found.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "UtilTestSupport.h"
#include "log/LogManager.h"

namespace qktest {

inline bool Contains(const std::string& str, const std::string& strPart)
{
    return str.find(strPart) != std::string::npos;
}

} // namespace qktest
