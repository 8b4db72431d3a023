/*
 * Builds getdata records whose list starts empty with room set aside, so early appends do not
 * reallocate.
 */
#include "wire/msggetdata.h"

#include <algorithm>

namespace wire {

std::unique_ptr<MsgGetData> NewMsgGetData() {
    auto msg = std::make_unique<MsgGetData>();
    msg->InvList.reserve(defaultInvListAlloc);
    return msg;
}

std::unique_ptr<MsgGetData> NewMsgGetDataSizeHint(uint32_t sizeHint) {
    auto msg = std::make_unique<MsgGetData>();
    // A hint of 60000 is cut to 50000, the most a message may hold.
    msg->InvList.reserve(std::min<size_t>(sizeHint, MaxInvPerMsg));
    return msg;
}

}  // namespace wire
