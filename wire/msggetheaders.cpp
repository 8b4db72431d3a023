/*
 * Builds a getheaders record with room for a full locator, so appends up to the limit do not
 * reallocate.
 */
#include "wire/msggetheaders.h"

namespace wire {

std::unique_ptr<MsgGetHeaders> NewMsgGetHeaders() {
    auto msg = std::make_unique<MsgGetHeaders>();
    msg->BlockLocatorHashes.reserve(MaxBlockLocatorsPerMsg);
    return msg;
}

}  // namespace wire
