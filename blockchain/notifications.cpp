#include "blockchain/notifications.h"

#include "blockchain/chain.h"

namespace blockchain {

std::string String(NotificationType t) {
    switch (t) {
        case NTBlockAccepted:
            return "NTBlockAccepted";
        case NTBlockConnected:
            return "NTBlockConnected";
        case NTBlockDisconnected:
            return "NTBlockDisconnected";
    }
    return fmt::format("Unknown Notification Type ({})", static_cast<int>(t));
}

void BlockChain::sendNotification(NotificationType type, std::shared_ptr<vornutil::Block> block) {
    Notification n{type, std::move(block)};
    std::shared_lock lk(notificationsLock);
    for (const auto& callback : notifications) callback(n);
}

notifyingOperation::notifyingOperation(BlockChain& chain)
    : chain_(chain), process_(chain.processLock), chainLock_(chain.chainLock) {}

void notifyingOperation::deliver(NotificationType type, std::shared_ptr<vornutil::Block> block) {
    // The process lock already keeps deliverers apart. The notification lock is
    // taken only once the chain lock is released, so it always comes before the
    // chain lock (which callbacks may take as readers) and the order never inverts.
    chainLock_.unlock();
    {
        std::lock_guard notifying(chain_.notificationLock);
        chain_.sendNotification(type, std::move(block));
    }
    chainLock_.lock();
}

}  // namespace blockchain
