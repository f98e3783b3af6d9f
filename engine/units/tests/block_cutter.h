#pragma once
// Cutting test signals into blocks the way a host hands them over: every
// input and output channel at the block's start, for block sizes that may
// change from one block to the next (automation points, a host that follows
// up on a smaller announced block).

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace qp_test {

using BlockBuffers = std::vector<std::vector<float>>;

// Calls `block(in pointers, out pointers, length)` for each block of `in`
// and `out` (channels of one length); `next(start)` gives the size of the
// block that starts at a running sample, the last one cut short.
template <class Next, class Block>
void ForEachBlock(BlockBuffers& in, BlockBuffers& out, const Next& next, const Block& block)
{
    const std::size_t total = in.empty() ? 0 : in[0].size();
    std::vector<float*> ip(in.size()), op(out.size());
    for (std::size_t base = 0; base < total;)
    {
        const int n = static_cast<int>(std::min(total - base, static_cast<std::size_t>(next(base))));
        for (std::size_t c = 0; c < in.size(); ++c)
            ip[c] = in[c].data() + base;
        for (std::size_t c = 0; c < out.size(); ++c)
            op[c] = out[c].data() + base;
        block(ip.data(), op.data(), n);
        base += static_cast<std::size_t>(n);
    }
}

// Blocks of one size.
template <class Block>
void ForEachBlock(BlockBuffers& in, BlockBuffers& out, int size, const Block& block)
{
    const auto fixed = [size](std::size_t) { return size; };
    ForEachBlock(in, out, fixed, block);
}

// Feeds `in` (one vector per input, equal lengths) through the unit in blocks
// of `block`, through its ProcessBlock or, when `trigger`, its
// TriggerProcessBlock; returns numOut outputs of the same length.
template <class Unit>
BlockBuffers RenderBlocks(Unit& unit, const BlockBuffers& in, int numOut, int block, bool trigger)
{
    BlockBuffers inCopy = in;
    BlockBuffers out(static_cast<std::size_t>(numOut), std::vector<float>(in.empty() ? 0 : in[0].size()));
    ForEachBlock(inCopy, out, block, [&](float** ip, float** op, int n) {
        const int numIn = static_cast<int>(inCopy.size());
        if (trigger)
            unit.TriggerProcessBlock(ip, op, numIn, numOut, n);
        else
            unit.ProcessBlock(ip, op, numIn, numOut, n);
    });
    return out;
}

// Feeds `in` through a unit whose engine block follows the blocks that arrive
// (`next` as for ForEachBlock, or one size); after each block, the control
// side builds what the unit asked for, as the unit's own thread does when it
// looks.
template <class Unit, class Next>
BlockBuffers RenderAdapting(Unit& unit, const BlockBuffers& in, int numOut, const Next& next)
{
    BlockBuffers inCopy = in;
    BlockBuffers out(static_cast<std::size_t>(numOut), std::vector<float>(in.empty() ? 0 : in[0].size()));
    ForEachBlock(inCopy, out, next, [&](float** ip, float** op, int n) {
        unit.TriggerProcessBlock(ip, op, static_cast<int>(inCopy.size()), numOut, n);
        unit.AdaptEngineBlock();
    });
    return out;
}

// The first `n` samples of every channel.
inline BlockBuffers Leading(const BlockBuffers& in, std::size_t n)
{
    BlockBuffers part;
    for (const auto& c : in)
        part.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    return part;
}

// Where real-time blocks may have left a unit's engine when a render starts,
// by the samples they played before it.
struct SPrelude
{
    const char* what;
    int samples;
};
inline std::array<SPrelude, 4> PreludesBeforeARender(int handOverWaits, int replacedRings, int rungOut)
{
    return {{{"nothing moved", 0},
             {"a hand-over waits", handOverWaits},
             {"the replaced engine still rings", replacedRings},
             {"moved and rung out", rungOut}}};
}

} // namespace qp_test
