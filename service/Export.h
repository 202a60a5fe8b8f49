#pragma once

// The service library is built with its symbols hidden: what it exports is
// marked with CORVANE_EXPORT, and that is only the host's entry point.
#define CORVANE_EXPORT __attribute__((visibility("default")))
