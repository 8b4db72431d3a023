/*
 * Turns three build-time macros into plain functions, and stops compilation with a message naming
 * the macro when the build leaves one undefined.
 */
#include "vornd/testpaths_test.h"

#ifndef VORND_BIN
#error "VORND_BIN names the node's program"
#endif
#ifndef VORNCTL_BIN
#error "VORNCTL_BIN names the client's program"
#endif
#ifndef VORND_SRC_DIR
#error "VORND_SRC_DIR names the source tree, which holds the client script and the schema"
#endif

namespace vornd::testing {

const char* VorndBin() { return VORND_BIN; }

const char* VornctlBin() { return VORNCTL_BIN; }

const char* SourceDir() { return VORND_SRC_DIR; }

}  // namespace vornd::testing
