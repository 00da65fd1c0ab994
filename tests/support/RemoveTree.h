// Removes a scratch folder that a test made, with everything below it
// (links are removed, never followed).
#ifndef ULMAR_TESTS_SUPPORT_REMOVETREE_H
#define ULMAR_TESTS_SUPPORT_REMOVETREE_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace serialtest
{
inline void RemoveTree(const std::string& path)
{
    if (DIR* dir = ::opendir(path.c_str()))
    {
        while (const dirent* e = ::readdir(dir))
        {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string full = path + "/" + name;
            struct stat st;
            if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(full);
            else
                ::unlink(full.c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}
}  // namespace serialtest

#endif
