/*
 * Element-wise float arithmetic over n elements: sums, differences, products, scaling by a
 * constant, multiply-accumulate, copying and Euclidean norms. Names ending in _I write the result
 * back into an argument, and names with _C take a scalar constant. The functions share no state,
 * and with n of zero they write nothing.
 */
#include "lipc/lipc_vectop.h"

#include <cmath>
#include <cstring>

// Plain index-order loops: callers may pass overlapping arguments (in-place
// use with an offset), and the result must then be what a loop gives.

namespace LIPC {

void VectOp::zero(float* v, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        v[k] = 0.0f;
}

void VectOp::add(const float* a, const float* b, float* out, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = a[k] + b[k];
}

void VectOp::add_I(const float* a, float* io, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        io[k] = io[k] + a[k];
}

void VectOp::add_C(const float* a, float* out, float c, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = a[k] + c;
}

void VectOp::add_C_I(float* io, float c, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        io[k] = io[k] + c;
}

void VectOp::subtract(const float* a, const float* b, float* out, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = a[k] - b[k];
}

void VectOp::subtract_I(const float* a, float* io, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        io[k] = io[k] - a[k];
}

// Both results are computed before either store, because q needs the old p: with p 3 and q 1, p
// becomes 4 and q becomes 2.
void VectOp::addSubtract_I(float* p, float* q, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
    {
        const float s = p[k] + q[k];
        const float d = p[k] - q[k];
        p[k] = s;
        q[k] = d;
    }
}

void VectOp::multiply(const float* a, const float* b, float* out, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = a[k] * b[k];
}

void VectOp::multiply_I(const float* a, float* io, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        io[k] = io[k] * a[k];
}

void VectOp::multiply_C(const float* a, float* out, float c, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = a[k] * c;
}

void VectOp::multiply_C_I(float* io, float c, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        io[k] = io[k] * c;
}

// Accumulates into out rather than overwriting it, so out must already hold the running sum.
void VectOp::addProduct(const float* a, const float* b, float* out, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = out[k] + a[k] * b[k];
}

void VectOp::addProduct_C(const float* a, float* out, float c, unsigned n) noexcept
{
    for (unsigned k = 0; k < n; ++k)
        out[k] = out[k] + a[k] * c;
}

// The n check keeps memcpy from being called at all for an empty range, where the pointers need
// not be valid.
void VectOp::copy(const float* src, float* dst, unsigned n) noexcept
{
    if (n != 0)
        std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
}

void VectOp::move(float* v, unsigned offset, unsigned n) noexcept
{
    if (n != 0)
        std::memmove(v + 4 * static_cast<std::size_t>(offset), v, static_cast<std::size_t>(n) * sizeof(float));
}

// Sums in one float in index order; n of zero gives 0.
float VectOp::norm_L2_Sqr(const float* a, unsigned n) noexcept
{
    float sum = 0.0f;
    for (unsigned k = 0; k < n; ++k)
        sum += a[k] * a[k];
    return sum;
}

// For {3, 4}, the squared norm is 25 and this returns 5.
float VectOp::norm_L2(const float* a, unsigned n) noexcept
{
    return std::sqrt(norm_L2_Sqr(a, n));
}

} // namespace LIPC
