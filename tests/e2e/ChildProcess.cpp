// The shared child process, compiled into test programs that list this file
// among their sources instead of linking corvane_test_support.
#include "support/ChildProcess.cpp"
