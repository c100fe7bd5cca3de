// The tests' way into a handle's implementation: every handle class with
// one names OsTestAccess its friend; the tests' support defines it. The
// library itself never uses it.
#pragma once

struct OsTestAccess;
