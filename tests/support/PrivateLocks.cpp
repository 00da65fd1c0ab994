// Linked into every test program that reaches the serial layer: its UUCP
// lock files go to a private folder, so that tests running side by side
// (and the machine's own /var/lock) never see each other's locks.
#include "serial/SerialGate.h"

#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>
#include <string>

namespace
{
struct PrivateLocks
{
    std::string dir;
    PrivateLocks()
    {
        char templ[] = "/tmp/ullkXXXXXX";
        if (::mkdtemp(templ) != nullptr)
        {
            dir = templ;
            serial_testing::SetLockDirectory(dir);
        }
    }
    ~PrivateLocks()
    {
        if (dir.empty())
            return;
        if (DIR* d = ::opendir(dir.c_str()))
        {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    ::unlink((dir + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(dir.c_str());
    }
};
const PrivateLocks s_privateLocks;
}
