/*
 * Checks that cancellation travels down the tree and never up or sideways, and that a background
 * context stays inert. The first test builds its tree once and cancels it from the middle, then
 * from the top, so the order of its steps matters.
 */
#include "plovek/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/select.h"

namespace plovek {
namespace {

TEST(Context, CancelReachesChildrenOnly) {
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);

    cancelChild();
    EXPECT_EQ(child.Err(), ErrCanceled);
    EXPECT_EQ(grandchild.Err(), ErrCanceled);
    EXPECT_TRUE(grandchild.Done()->Closed());
    EXPECT_FALSE(parent.Err());
    EXPECT_FALSE(sibling.Err());

    // Cancels from another thread; join() makes sure it has finished before the checks.
    std::thread t([c = cancelParent] { c(); });
    t.join();
    EXPECT_EQ(sibling.Err(), ErrCanceled);
    EXPECT_EQ(sibling.Err().Message(), "context canceled");
    cancelParent();  // again: no effect

    auto [late, cancelLate] = WithCancel(parent);
    EXPECT_EQ(late.Err(), ErrCanceled) << "a child of a cancelled context starts cancelled";
    (void)cancelGrandchild;
    (void)cancelSibling;
    (void)cancelLate;
}

TEST(Context, BackgroundNeverCancelled) {
    Context bg = Background();
    EXPECT_FALSE(bg.Err());
    EXPECT_EQ(bg.Done(), nullptr);
    // Its Done is a Select case that never fires.
    int fired = base::Select().Recv(bg.Done()).Default().Wait();
    // Wait returns the index of the case that ran: 0 would be the Recv, 1 is the Default.
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace plovek
