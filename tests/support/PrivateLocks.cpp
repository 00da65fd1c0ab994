// Linked into every test program that reaches the serial layer, and into the
// test build of ulmar-cli: its UUCP lock files go to a private folder, so
// that tests running side by side (and the machine's own /var/lock) never see
// each other's locks. A test that starts ulmar-cli names the child's folder
// in ULMAR_TEST_LOCK_DIR and clears it away itself, whatever the child's
// end; the shipped program has no such setting.
#include "support/PrivateLocks.h"

#include "serial/SerialGate.h"

#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>
#include <string>

namespace
{
struct PrivateLocks
{
    std::string dir;     // ours, cleared away at the end
    std::string inUse;
    PrivateLocks()
    {
        const char* given = ::getenv("ULMAR_TEST_LOCK_DIR");
        if (given != nullptr && given[0] != '\0')
        {
            inUse = given;
            serial_testing::SetLockDirectory(inUse);
            return;
        }
        char templ[] = "/tmp/ullkXXXXXX";
        if (::mkdtemp(templ) != nullptr)
        {
            dir = inUse = templ;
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

const std::string& PrivateLockDirectory()
{
    return s_privateLocks.inUse;
}
