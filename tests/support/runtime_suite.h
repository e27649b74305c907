// A test suite that runs inside the runtime of a deliverable, as the code
// under test does in the service and the engine: LibCGlobalInit before the
// suite's first test, LibCGlobalDone after its last. A fixture rather than a
// global environment, so that the other tests of the same program keep
// running without the runtime.
#pragma once

#include <gtest/gtest.h>

#include "viz/lib_c_global.h"

class Runtime_Suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LibCGlobalInit(); }
    static void TearDownTestSuite() { LibCGlobalDone(); }
};
