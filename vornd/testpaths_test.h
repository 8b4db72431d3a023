// Where the end-to-end tests find the built programs and the source tree. Only
// testpaths_test.cpp knows the checkout's path, so a fresh clone recompiles that file
// alone.
#pragma once

namespace vornd::testing {

// The node's program as built.
const char* VorndBin();

// The client's program as built.
const char* VornctlBin();

// The root of the source tree.
const char* SourceDir();

}  // namespace vornd::testing
