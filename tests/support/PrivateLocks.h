// The private folder of UUCP lock files that PrivateLocks.cpp gives a test
// program, for a test that sets another for a while and puts it back.
#ifndef ULMAR_TESTS_SUPPORT_PRIVATELOCKS_H
#define ULMAR_TESTS_SUPPORT_PRIVATELOCKS_H

#include <string>

const std::string& PrivateLockDirectory();

#endif
