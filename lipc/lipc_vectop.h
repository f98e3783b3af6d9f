#pragma once
// Element-wise float vector operations shared by the plug-in and the host.
//
// Every operation works on n elements (n = 0 does nothing) and writes its
// results element by element in index order, so arguments that overlap give
// exactly what a plain loop would give. Nothing here allocates, locks or
// logs: all of it may run on the audio thread.

namespace LIPC {

struct VectOp
{
    static void zero(float* v, unsigned n) noexcept;                                   // v = 0
    static void add(const float* a, const float* b, float* out, unsigned n) noexcept;  // out = a + b
    static void add_I(const float* a, float* io, unsigned n) noexcept;                 // io += a
    static void add_C(const float* a, float* out, float c, unsigned n) noexcept;       // out = a + c
    static void add_C_I(float* io, float c, unsigned n) noexcept;                      // io += c
    static void subtract(const float* a, const float* b, float* out, unsigned n) noexcept; // out = a - b
    static void subtract_I(const float* a, float* io, unsigned n) noexcept;            // io -= a
    static void addSubtract_I(float* p, float* q, unsigned n) noexcept;                // p, q = p + q, p - q
    static void multiply(const float* a, const float* b, float* out, unsigned n) noexcept; // out = a * b
    static void multiply_I(const float* a, float* io, unsigned n) noexcept;            // io *= a
    static void multiply_C(const float* a, float* out, float c, unsigned n) noexcept;  // out = a * c
    static void multiply_C_I(float* io, float c, unsigned n) noexcept;                 // io *= c
    static void addProduct(const float* a, const float* b, float* out, unsigned n) noexcept; // out += a * b
    static void addProduct_C(const float* a, float* out, float c, unsigned n) noexcept;     // out += a * c
    // dst = src; the two ranges must not overlap.
    static void copy(const float* src, float* dst, unsigned n) noexcept;
    // Moves v[0 .. n-1] so that it starts at v[4 * offset] (the offset counts
    // groups of four floats). The ranges may overlap.
    static void move(float* v, unsigned offset, unsigned n) noexcept;
    // Sum of squares (0 for n = 0) and its square root.
    static float norm_L2_Sqr(const float* a, unsigned n) noexcept;
    static float norm_L2(const float* a, unsigned n) noexcept;
};

} // namespace LIPC
