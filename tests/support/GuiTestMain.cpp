// Starts the toolkit once for the whole test program, then runs the tests
// inside it; a display is needed (the test command provides Xvfb).
#include "support/GuiTesting.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    guitest::StartRecordingToolkitWarnings();
    return guitest::RunInToolkit(argc, argv, [] { return RUN_ALL_TESTS(); });
}
