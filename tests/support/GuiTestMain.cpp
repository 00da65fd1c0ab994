// Starts the toolkit once for the whole test program, then runs the tests
// inside it; a display is needed (the test command provides Xvfb). A box
// that no test expects, or a failed check of the toolkit's, fails its test
// at once instead of waiting for a click.
#include "support/GuiTesting.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    guitest::StartRecordingToolkitWarnings();
    guitest::UnexpectedDialogs unexpected;
    guitest::FailTestsOnToolkitAsserts();
    return guitest::RunInToolkit(argc, argv, [] { return RUN_ALL_TESTS(); });
}
