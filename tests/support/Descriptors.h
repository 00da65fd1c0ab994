// How many descriptors the test process holds open, to see that code under
// test leaves none behind.
#ifndef ULMAR_TESTS_DESCRIPTORS_H
#define ULMAR_TESTS_DESCRIPTORS_H

#include <dirent.h>

inline int CountOpenDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(dir);
    return n;
}

#endif
