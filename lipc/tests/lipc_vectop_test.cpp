/*
 * Tests VectOp's element-wise float routines against plain scalar expressions. The lengths and
 * start offsets chosen break SIMD alignment, and guard values around each buffer catch writes
 * outside the n elements. Buffers builds three guarded arrays from valueA and valueB, each OpCase
 * pairs a call with its expected element, and the main loop compares every element exactly.
 * Further tests cover addSubtract_I, overlapping arguments, move with its offsets in groups of
 * four, and the L2 norms.
 */
#include "lipc/lipc_vectop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace lipc_vectop_test {

using LIPC::VectOp;

// Lengths around SIMD widths and starts one float past an aligned boundary,
// the shapes a vectorised version would get wrong.
const unsigned kLengths[] = {0, 1, 3, 4, 5, 7, 8, 15, 17, 33, 1023};
const unsigned kOffsets[] = {0, 1, 3};

// Short repeating patterns in k mix signs and fractions that float represents exactly, so the
// expected values carry no rounding surprises.
float valueA(unsigned k) { return 0.5f + 0.25f * float(k % 13) - float(k % 3); }
float valueB(unsigned k) { return -1.5f + 0.125f * float(k % 7); }
// Value placed around every buffer's n live elements; finding anything else there means an
// out-of-range write.
constexpr float kGuard = 12345.0f;

struct Buffers
{
    // Each vector has offset guard slots before the data and two after it. a, b and out point
    // offset floats in. out starts as valueB(k+5), so in-place forms see a third operand distinct
    // from a and b.
    explicit Buffers(unsigned offset, unsigned n)
        : storageA(n + offset + 2, kGuard), storageB(n + offset + 2, kGuard), storageOut(n + offset + 2, kGuard),
          a(storageA.data() + offset), b(storageB.data() + offset), out(storageOut.data() + offset), count(n)
    {
        for (unsigned k = 0; k < n; ++k)
        {
            a[k] = valueA(k);
            b[k] = valueB(k);
            out[k] = valueB(k + 5);
        }
    }
    // True when every element of s before start, and from start+count to the end, still holds
    // kGuard. With a count of 0 the whole vector is checked.
    bool guardsIntact(const std::vector<float>& s, const float* start) const
    {
        for (const float* p = s.data(); p < start; ++p)
            if (*p != kGuard)
                return false;
        for (const float* p = start + count; p < s.data() + s.size(); ++p)
            if (*p != kGuard)
                return false;
        return true;
    }
    std::vector<float> storageA, storageB, storageOut;
    float* a;
    float* b;
    float* out;
    unsigned count;
};

struct OpCase
{
    std::string name;
    std::function<void(Buffers&)> run;
    // expected out[k] (or a[k] for the in-place forms reported through out)
    std::function<float(unsigned k, float a, float b, float out)> expect;
};

TEST(VectOp, ElementwiseOpsOnOddLengthsAndUnalignedStarts)
{
    const float c = -0.75f;
    // _I forms update their last array in place, _C forms take the scalar c = -0.75, and
    // addProduct forms accumulate into out. Each expectation uses the same single float operation,
    // so results must match exactly.
    const std::vector<OpCase> cases = {
        {"zero", [](Buffers& x) { VectOp::zero(x.out, x.count); }, [](unsigned, float, float, float) { return 0.0f; }},
        {"add", [](Buffers& x) { VectOp::add(x.a, x.b, x.out, x.count); },
         [](unsigned, float a, float b, float) { return a + b; }},
        {"add_I", [](Buffers& x) { VectOp::add_I(x.a, x.out, x.count); },
         [](unsigned, float a, float, float o) { return o + a; }},
        {"add_C", [c](Buffers& x) { VectOp::add_C(x.a, x.out, c, x.count); },
         [c](unsigned, float a, float, float) { return a + c; }},
        {"add_C_I", [c](Buffers& x) { VectOp::add_C_I(x.out, c, x.count); },
         [c](unsigned, float, float, float o) { return o + c; }},
        {"subtract", [](Buffers& x) { VectOp::subtract(x.a, x.b, x.out, x.count); },
         [](unsigned, float a, float b, float) { return a - b; }},
        {"subtract_I", [](Buffers& x) { VectOp::subtract_I(x.a, x.out, x.count); },
         [](unsigned, float a, float, float o) { return o - a; }},
        {"multiply", [](Buffers& x) { VectOp::multiply(x.a, x.b, x.out, x.count); },
         [](unsigned, float a, float b, float) { return a * b; }},
        {"multiply_I", [](Buffers& x) { VectOp::multiply_I(x.a, x.out, x.count); },
         [](unsigned, float a, float, float o) { return o * a; }},
        {"multiply_C", [c](Buffers& x) { VectOp::multiply_C(x.a, x.out, c, x.count); },
         [c](unsigned, float a, float, float) { return a * c; }},
        {"multiply_C_I", [c](Buffers& x) { VectOp::multiply_C_I(x.out, c, x.count); },
         [c](unsigned, float, float, float o) { return o * c; }},
        {"addProduct", [](Buffers& x) { VectOp::addProduct(x.a, x.b, x.out, x.count); },
         [](unsigned, float a, float b, float o) { return o + a * b; }},
        {"addProduct_C", [c](Buffers& x) { VectOp::addProduct_C(x.a, x.out, c, x.count); },
         [c](unsigned, float a, float, float o) { return o + a * c; }},
        {"copy", [](Buffers& x) { VectOp::copy(x.a, x.out, x.count); },
         [](unsigned, float a, float, float) { return a; }},
    };
    for (const auto& op : cases)
        for (unsigned offset : kOffsets)
            for (unsigned n : kLengths)
            {
                Buffers x(offset, n);
                op.run(x);
                for (unsigned k = 0; k < n; ++k)
                    ASSERT_EQ(x.out[k], op.expect(k, valueA(k), valueB(k), valueB(k + 5)))
                        << op.name << " n=" << n << " offset=" << offset << " k=" << k;
                EXPECT_TRUE(x.guardsIntact(x.storageOut, x.out)) << op.name << " wrote outside n=" << n;
                // a is an input to every op except zero, so its guards must also be intact.
                EXPECT_TRUE(x.guardsIntact(x.storageA, x.a)) << op.name << " touched a, n=" << n;
            }
}

TEST(VectOp, AddSubtractInPlaceGivesSumAndDifference)
{
    for (unsigned n : kLengths)
    {
        Buffers x(1, n);
        // Both results come from the original values: a becomes a+b and b becomes a-b.
        VectOp::addSubtract_I(x.a, x.b, n);
        for (unsigned k = 0; k < n; ++k)
        {
            ASSERT_EQ(x.a[k], valueA(k) + valueB(k)) << k;
            ASSERT_EQ(x.b[k], valueA(k) - valueB(k)) << k;
        }
    }
}

TEST(VectOp, OverlappingArgumentsBehaveLikeAPlainLoop)
{
    // out one element behind a: each result feeds the next step, as in a loop.
    const unsigned n = 37;
    // ref is updated by a forward scalar loop. A pass that read several elements ahead before
    // writing would see stale values and differ from it.
    std::vector<float> v(n + 1), ref(n + 1);
    for (unsigned k = 0; k <= n; ++k)
        v[k] = ref[k] = valueA(k);
    VectOp::add_I(v.data(), v.data() + 1, n); // io[k] += a[k], io = a + 1
    for (unsigned k = 0; k < n; ++k)
        ref[k + 1] = ref[k + 1] + ref[k];
    EXPECT_EQ(v, ref);

    for (unsigned k = 0; k <= n; ++k)
        v[k] = ref[k] = valueB(k);
    // Here out trails a by one, so each write lands on an element that has already been read. A
    // forward loop gives ref[k] = 2 × the original v[k+1].
    VectOp::multiply_C(v.data() + 1, v.data(), 2.0f, n); // out = a - 1 element
    for (unsigned k = 0; k < n; ++k)
        ref[k] = ref[k + 1] * 2.0f;
    EXPECT_EQ(v, ref);
}

TEST(VectOp, MoveShiftsByGroupsOfFourAndAllowsOverlap)
{
    for (unsigned offset : {0u, 1u, 2u, 5u})
        for (unsigned n : {0u, 1u, 3u, 7u, 9u, 21u})
        {
            // Room for the block moved up by 4*offset floats plus three guard slots. When 4*offset
            // is less than n, the source and destination overlap, so source elements must be read
            // before they are overwritten.
            std::vector<float> v(4 * offset + n + 3, kGuard);
            for (unsigned k = 0; k < n; ++k)
                v[k] = float(k) + 1.0f;
            VectOp::move(v.data(), offset, n);
            for (unsigned k = 0; k < n; ++k)
                ASSERT_EQ(v[4 * offset + k], float(k) + 1.0f) << "offset=" << offset << " n=" << n << " k=" << k;
            for (std::size_t k = 4 * offset + n; k < v.size(); ++k)
                ASSERT_EQ(v[k], kGuard) << "wrote past the moved block";
        }
}

TEST(VectOp, Norms)
{
    const float v[] = {3.0f, -4.0f, 12.0f};
    // Zero length gives 0 for both norms. Two elements give 9+16=25 with root 5, and three give
    // √169 = 13.
    EXPECT_EQ(VectOp::norm_L2_Sqr(v, 0), 0.0f);
    EXPECT_EQ(VectOp::norm_L2(v, 0), 0.0f);
    EXPECT_EQ(VectOp::norm_L2_Sqr(v, 2), 25.0f);
    EXPECT_EQ(VectOp::norm_L2(v, 2), 5.0f);
    EXPECT_EQ(VectOp::norm_L2(v, 3), 13.0f);
    std::vector<float> ones(1023, 1.0f);
    // 1022 ones from an unaligned start, a length that is not a multiple of four; the sum must
    // come to 1022 within float tolerance.
    EXPECT_FLOAT_EQ(VectOp::norm_L2_Sqr(ones.data() + 1, 1022), 1022.0f);
}

} // namespace lipc_vectop_test
