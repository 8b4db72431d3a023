/*
 * Builds an empty notfound record with room reserved, so its first thousand appends do not
 * reallocate.
 */
#include "wire/msgnotfound.h"

#include <algorithm>

namespace wire {

std::unique_ptr<MsgNotFound> NewMsgNotFound() {
    auto msg = std::make_unique<MsgNotFound>();
    msg->InvList.reserve(defaultInvListAlloc);
    return msg;
}

}  // namespace wire
