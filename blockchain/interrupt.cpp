/*
 * Holds the single definition behind the error the header declares extern.
 */
#include "blockchain/interrupt.h"

namespace blockchain {

const base::Error errInterruptRequested = base::New("interrupt requested");

}  // namespace blockchain
