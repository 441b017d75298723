// Test main for the suites that talk to CUPS: points the CUPS client library
// (and every service process started from here) at the private scheduler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    std::string dir = CUPS_SANDBOX_DIR;
    setenv("CUPS_SERVER", (dir + "/cups.sock").c_str(), 1);
    setenv("CUPS_SERVERROOT", dir.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
