/*
 * Checks the typed database errors and the driver registry without opening a real database. The
 * error tests cover code names, message text and matching by code or by wrapped error; the
 * registry test goes through unknown names, a first registration, a duplicate and a call that
 * reaches the driver.
 */
#include <gtest/gtest.h>

#include "database/driver.h"
#include "database/error.h"

namespace database {
namespace {

// ErrorCode has int as its fixed underlying type, so 22 and -1 are valid values to cast, and
// String must handle them without indexing its table.
TEST(Error, CodeNames) {
    struct {
        int code;
        std::string want;
    } cases[] = {
        {0, "ErrDbTypeRegistered"}, {7, "ErrCorruption"},           {8, "ErrTxClosed"},
        {21, "ErrDriverSpecific"},  {22, "Unknown ErrorCode (22)"}, {-1, "Unknown ErrorCode (-1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(String(static_cast<ErrorCode>(c.code)), c.want);
}

TEST(Error, MessageWithAndWithoutUnderlying) {
    EXPECT_EQ(MakeError(ErrCorruption, "bad").Message(), "bad");
    auto inner = base::New("disk on fire");
    auto err = MakeError(ErrDriverSpecific, "failed", inner);
    EXPECT_EQ(err.Message(), "failed: disk on fire");
    EXPECT_TRUE(IsErrorCode(err, ErrDriverSpecific));
    EXPECT_FALSE(IsErrorCode(err, ErrCorruption));
    // A plain error has no code, even when a database error wraps it elsewhere.
    EXPECT_FALSE(IsErrorCode(inner, ErrDriverSpecific));
    EXPECT_TRUE(base::Is(err, inner));
    // A description that already quotes the underlying text prints it once.
    EXPECT_EQ(MakeError(ErrDriverSpecific, "failed to sync file 3: disk on fire", inner).Message(),
              "failed to sync file 3: disk on fire");
    // The shortest case of the same rule: the description is the underlying text and nothing more.
    EXPECT_EQ(MakeError(ErrDriverSpecific, "disk on fire", inner).Message(), "disk on fire");
}

TEST(Registry, UnknownTypeAndDuplicates) {
    auto c = Create("memdb", {});
    ASSERT_FALSE(c);
    EXPECT_TRUE(IsErrorCode(c.error(), ErrDbUnknownType));
    EXPECT_EQ(c.error().Message(), "driver \"memdb\" is not registered");
    auto o = Open("memdb", {});
    ASSERT_FALSE(o);
    EXPECT_TRUE(IsErrorCode(o.error(), ErrDbUnknownType));

    int opened = 0;
    Driver d{"testdrv", nullptr,
             [&](const Args&) -> base::Result<std::unique_ptr<DB>> {
                 opened++;
                 return base::Fail(base::New("nope"));
             },
             nullptr};
    ASSERT_FALSE(RegisterDriver(d));
    auto dup = RegisterDriver(d);
    EXPECT_TRUE(IsErrorCode(dup, ErrDbTypeRegistered));
    EXPECT_EQ(dup.Message(), "driver \"testdrv\" is already registered");
    EXPECT_FALSE(Open("testdrv", {}));
    // The driver's failure comes back as a failed Open, and the count shows that the registered
    // function ran once.
    EXPECT_EQ(opened, 1);
    auto names = SupportedDrivers();
    EXPECT_NE(std::find(names.begin(), names.end(), "testdrv"), names.end());
}

}  // namespace
}  // namespace database
