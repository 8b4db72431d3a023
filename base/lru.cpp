/*
 * Defines once the error values that every LRU instantiation shares.
 */
#include "base/lru.h"

namespace base {

const Error ErrLRUSize = New("lru cache size must be at least 1");
const Error ErrLRUKeyNotFound = New("key not found");

}  // namespace base
