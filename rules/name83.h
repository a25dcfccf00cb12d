// The 8.3 name rule of the partition's directories.
#pragma once

#include <string>

// A name the library stores exactly (up to letter case): 1 to 8 characters,
// optionally a dot and 1 to 3 more, none the library refuses, no device name.
bool plainName83(const std::string &name);
