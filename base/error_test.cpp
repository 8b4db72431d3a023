/*
 * Checks errors as values: the empty handle as success, equality by shared object, formatting,
 * wrapping, and Result. A small typed error stands for records that carry their own fields, and is
 * looked up both directly and through a wrap.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct codeError final : ErrorObject {
    explicit codeError(int c) : code(c) {}
    std::string Message() const override { return fmt::format("code {}", code); }
    int code;
};

TEST(Error, EmptyMeansSuccess) {
    Error ok;
    EXPECT_FALSE(ok);
    EXPECT_EQ(ok.Message(), "<nil>");
    EXPECT_EQ(ok, Error());
    EXPECT_EQ(ok.As<codeError>(), nullptr);
}

TEST(Error, IdentityNotText) {
    // Both errors have the same text but are separate objects; only the copy shares errA's object
    // and compares equal.
    static const Error errA = New("same text");
    Error errB = New("same text");
    Error copy = errA;
    EXPECT_TRUE(errA);
    EXPECT_EQ(errA, copy);
    EXPECT_NE(errA, errB);  // equal texts are different errors
    EXPECT_EQ(errA.Message(), errB.Message());
}

TEST(Error, ErrorfFormats) {
    Error e = Errorf("invalid hash length of {}, want {}", 20, 32);
    EXPECT_EQ(e.Message(), "invalid hash length of 20, want 32");
    EXPECT_EQ(fmt::format("failed: {}", e), "failed: invalid hash length of 20, want 32");
    EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(Error, TypedAndWrapped) {
    Error typed = MakeError<codeError>(7);
    ASSERT_NE(typed.As<codeError>(), nullptr);
    EXPECT_EQ(typed.As<codeError>()->code, 7);
    EXPECT_EQ(typed.Message(), "code 7");

    // typed is passed twice: first as the error to wrap, then as a format argument that prints its
    // message. Wrapf doesn't add the inner text by itself.
    Error outer = Wrapf(typed, "outer: {}", typed);
    EXPECT_EQ(outer.Message(), "outer: code 7");
    EXPECT_EQ(outer.Unwrap(), typed);
    EXPECT_TRUE(Is(outer, typed));
    // The search goes from the wrapper inwards, never back out.
    EXPECT_FALSE(Is(typed, outer));
    ASSERT_NE(outer.As<codeError>(), nullptr);  // As sees through the wrap
    EXPECT_EQ(outer.As<codeError>()->code, 7);

    EXPECT_EQ(New("plain").As<codeError>(), nullptr);
    EXPECT_TRUE(Is(Error(), Error()));
    // An empty target doesn't match the end of a chain, so a real error never counts as success.
    EXPECT_FALSE(Is(typed, Error()));
}

Result<int> half(int x) {
    // Any nonzero remainder fails, so -3, whose remainder is -1, is odd as well.
    if (x % 2) return Fail(Errorf("odd {}", x));
    return x / 2;
}

TEST(Error, ResultCarriesValueOrError) {
    auto r = half(4);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "odd 3");
}

}  // namespace
}  // namespace base
