/*
 * Checks LIPC's switch that flushes denormal floats to zero. The test reads the control register
 * directly: MXCSR on x86 and FPCR otherwise. The Denormals fixture saves the whole floating-point
 * environment in SetUp and restores it in TearDown, so a failing test cannot leave flushing on for
 * the tests after it. SetUp also asserts that each test starts with denormals working.
 */
#include "lipc/linux_denormals.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace linux_denormals_test {

// volatile keeps the compiler from folding the arithmetic at build time.
float denormalProduct()
{
    // 1e-30 × 1e-10 = 1e-40, which is below FLT_MIN (about 1.18e-38) but above denorm_min. It is
    // nonzero only while denormal results are kept.
    volatile float a = 1e-30f;
    volatile float b = 1e-10f;
    return a * b; // 1e-40: a denormal result
}

float denormalOperand()
{
    // About 1.4e-42 times 1 yields the same denormal. Only treating denormal inputs as zero turns
    // it to 0, which is why that check is limited to x86.
    volatile float d = std::numeric_limits<float>::denorm_min() * 1000.0f;
    volatile float one = 1.0f;
    return d * one;
}

unsigned long long controlWord()
{
#if defined(__x86_64__) || defined(__i386__)
    return _mm_getcsr();
#else
    unsigned long long v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
#endif
}

class Denormals : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::fegetenv(&_entry);
        ASSERT_FALSE(LIPC::denormalsAreOff()) << "test runner starts with denormals off";
        ASSERT_NE(denormalProduct(), 0.0f);
    }
    void TearDown() override { std::fesetenv(&_entry); }

private:
    std::fenv_t _entry{};
};

TEST_F(Denormals, ScopeFlushesInsideAndRestoresAfter)
{
    const auto before = controlWord();
    {
        LIPC::ScopedDenormalKill scope;
        EXPECT_TRUE(LIPC::denormalsAreOff());
        EXPECT_EQ(denormalProduct(), 0.0f);
#if defined(__x86_64__) || defined(__i386__)
        EXPECT_EQ(denormalOperand(), 0.0f); // DAZ: a denormal input reads as 0
#endif
    }
    EXPECT_EQ(controlWord(), before);
    EXPECT_FALSE(LIPC::denormalsAreOff());
    EXPECT_NE(denormalProduct(), 0.0f);
    EXPECT_NE(denormalOperand(), 0.0f);
}

// Kill installs the default environment, so rounding turns to-nearest. Restore brings back
// FE_UPWARD and the exact control word.
TEST_F(Denormals, KillInstallsTheDefaultEnvironmentAndRestoreBringsBackTheCallers)
{
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    const auto before = controlWord();
    LIPC::DenormalState saved;
    LIPC::denormalKill(&saved);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_TRUE(LIPC::denormalsAreOff());
    LIPC::denormalRestore(&saved);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_EQ(controlWord(), before);
}

TEST_F(Denormals, KillWithoutSaveAndRestoreOfNothing)
{
    // The first kill saves the entry state. The final restore of that save turns flushing off
    // again, even after a later kill that saved nothing.
    LIPC::DenormalState saved;
    LIPC::denormalKill(&saved);
    LIPC::denormalRestore(&saved);
    LIPC::denormalKill(nullptr);
    EXPECT_TRUE(LIPC::denormalsAreOff());
    EXPECT_EQ(denormalProduct(), 0.0f);
    LIPC::denormalRestore(nullptr); // does nothing
    EXPECT_TRUE(LIPC::denormalsAreOff());
    LIPC::denormalRestore(&saved);
    EXPECT_FALSE(LIPC::denormalsAreOff());
}

TEST_F(Denormals, NestedScopesUnwindInOrder)
{
    const auto before = controlWord();
    {
        LIPC::ScopedDenormalKill outer;
        const auto inside = controlWord();
        {
            // The inner scope must restore the outer scope's flushing word, not the word from
            // before both scopes.
            LIPC::ScopedDenormalKill inner;
            EXPECT_TRUE(LIPC::denormalsAreOff());
        }
        EXPECT_EQ(controlWord(), inside);
        EXPECT_TRUE(LIPC::denormalsAreOff());
    }
    EXPECT_EQ(controlWord(), before);
}

} // namespace linux_denormals_test
