// The names in a directory, for tests that check what a writer left beside
// its target.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

// Without "." and ".."; empty when the directory cannot be read.
inline std::set<std::string> DirEntries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(d);
    return names;
}
