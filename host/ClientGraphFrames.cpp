// The client graph's frames: the frame plan, the slices bound to their
// vertices, and each block's walk (process, processNode) that copies sends
// to returns and runs the processors. Runs on the host's processing thread
// ("LIPC Process") under the engine's processing clearance; the SliceMaps it
// reads are filled by frame assembly ("LIPC Data Update"). The plan is built
// by update() when the graph changes (or by the next frame, if a change
// ended before update()); bindSlices never allocates.

#include "host/ClientGraph.h"

#include "host/ClientGraphDetail.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Q3D {

namespace {

using GraphDetail::guarded;
using GraphDetail::kModeProcessed;
using GraphDetail::kModeReceives;
using GraphDetail::kModeSends;
using GraphDetail::kPrefetchAhead;
using GraphDetail::loadShared;
using GraphDetail::modeOf;
using GraphDetail::prefetchOutLinks;
using GraphDetail::prefetchTargets;
using GraphDetail::prefetchVertex;
using GraphDetail::prefetchVertexLine;
using GraphDetail::typeOf;

int compareIds(const LIPC::ClientID& a, const LIPC::ClientID& b) noexcept
{
    return std::strncmp(a.c_str(), b.c_str(), LIPC::ClientID::kLength);
}

// Fills `frames` samples of each wired return channel from the send slice.
bool copyWires(const OutLink& out, const SliceRef& send, const SliceRef& ret)
{
    const std::uint32_t frames = ret.frameCount();
    bool wrote = false;
    for (std::uint32_t w = 0; w < out.wireCount; ++w)
    {
        const auto [from, to] = out.wires[w];
        float* destination = ret.channel(static_cast<unsigned>(to));
        if (destination == nullptr)
            continue;
        const float* source = send.channel(static_cast<unsigned>(from));
        if (source != nullptr)
            std::memcpy(destination, source, frames * sizeof(float));
        else
            std::memset(destination, 0, frames * sizeof(float));
        wrote = true;
    }
    return wrote;
}

// True while the slice is stamped for block time t (or t +- 2, as slices
// match), or when no block time is given. Computed without overflow.
bool stampedFor(const SliceRef& slice, std::int64_t t) noexcept
{
    if (t == ClientGraph::kAnyBlockTime)
        return true;
    const std::uint64_t d = static_cast<std::uint64_t>(slice.header->blockTime()) - static_cast<std::uint64_t>(t);
    return d == 0 || d == 2 || d == static_cast<std::uint64_t>(-2);
}

// Raises the answer's ready flag unless the client has taken the slice for
// a later block meanwhile: a late frame must not mark a reused slice ready
// with another block's samples (the client would play a torn block). The
// stamp is read again after the flag goes up, as the client may re-stamp
// the slice between the check and the store.
void publishAnswer(const SliceRef& ret, std::int64_t t) noexcept
{
    if (!stampedFor(ret, t))
        return;
    ret.header->setReady(true);
    if (!stampedFor(ret, t))
        ret.header->setReady(false);
}

} // namespace

// --- SliceMap ------------------------------------------------------------------------

SliceMap::const_iterator SliceMap::find(const LIPC::ClientID& id) const noexcept
{
    const auto found = std::lower_bound(mEntries.begin(), mEntries.end(), id,
                                        [](const value_type& e, const LIPC::ClientID& key) { return e.first < key; });
    return found != mEntries.end() && found->first == id ? found : mEntries.end();
}

SliceMap::iterator SliceMap::find(const LIPC::ClientID& id) noexcept
{
    const auto found = std::as_const(*this).find(id);
    return mEntries.begin() + (found - mEntries.cbegin());
}

SliceRef& SliceMap::operator[](const LIPC::ClientID& id)
{
    insert(id, SliceRef{});
    return find(id)->second;
}

void SliceMap::insert(const LIPC::ClientID& id, const SliceRef& slice)
{
    if (mEntries.empty() || mEntries.back().first < id)
    {
        mEntries.emplace_back(id, slice);
        return;
    }
    const auto at = std::lower_bound(mEntries.begin(), mEntries.end(), id,
                                     [](const value_type& e, const LIPC::ClientID& key) { return e.first < key; });
    if (at == mEntries.end() || !(at->first == id))
        mEntries.emplace(at, id, slice);
}

std::uint16_t SliceRef::channelCount() const noexcept
{
    if (!present())
        return 0;
    const std::uint16_t claimed = loadShared(header->mChannelCount);
    return std::min(claimed, LIPC::SHMSlices::channelsForSize(segmentSize));
}

void Node::setInputChannels(const SliceRef& slice, const LIPC::AudioBuffer* buffer,
                            const std::map<std::int32_t, std::int32_t>* wires, std::uint8_t active)
{
    std::size_t n = 0;
    if (wires != nullptr && !wires->empty())
        n = static_cast<std::size_t>(wires->rbegin()->first) + 1; // wires hold 0..255 only
    else
        n = slice.channelCount();
    n = std::min(n, kMaxChannels);
    inputs.assign(n, nullptr);
    if (active == 0)
        return;
    const auto channel = [&](std::int32_t k) -> float* {
        if (k < 0)
            return nullptr;
        if (buffer != nullptr)
            return static_cast<std::uint32_t>(k) < buffer->channelCount ? buffer->channels[static_cast<std::size_t>(k)] : nullptr;
        return slice.channel(static_cast<unsigned>(k));
    };
    if (wires != nullptr && !wires->empty())
    {
        for (const auto& [from, to] : *wires)
            if (from >= 0 && static_cast<std::size_t>(from) < n)
                inputs[static_cast<std::size_t>(from)] = channel(to);
    }
    else
    {
        for (std::size_t i = 0; i < n; ++i)
            inputs[i] = channel(static_cast<std::int32_t>(i));
    }
}

void ClientGraph::buildFramePlan()
{
    mById.clear();
    mById.reserve(mVertices.size());
    // Sized first: the out links point into it.
    std::size_t wires = 0;
    for (const auto& v : mVertices)
        for (const ClientVertex* t : v->outEdges)
        {
            const auto found = t->sources.find(v->id);
            if (found != t->sources.end())
                wires += found->second.wires.size();
        }
    mWires.clear();
    mWires.reserve(wires);
    for (const auto& v : mVertices)
    {
        ClientVertex& vertex = *v;
        mById.push_back(&vertex);
        vertex.outLinks.clear();
        vertex.outLinks.reserve(vertex.outEdges.size());
        for (ClientVertex* t : vertex.outEdges) // the set's order, as the frames always took it
        {
            const auto found = t->sources.find(vertex.id);
            if (found == t->sources.end())
                continue;
            OutLink out{t, &found->second, mWires.data() + mWires.size(),
                        static_cast<std::uint32_t>(found->second.wires.size())};
            for (const auto& wire : found->second.wires)
                mWires.emplace_back(wire.first, wire.second);
            vertex.outLinks.push_back(out);
        }
        const auto self = vertex.sources.find(vertex.id);
        vertex.self = self != vertex.sources.end() ? &self->second : nullptr;
        vertex.send = vertex.ret = nullptr;
    }
    std::sort(mById.begin(), mById.end(), [](const ClientVertex* a, const ClientVertex* b) { return a->id < b->id; });
    // A frame's maps hold at most one entry per registered client, and every
    // registered client has a vertex.
    for (std::vector<BoundSlice>* bound : {&mBoundSends, &mBoundReturns})
    {
        bound->clear();
        bound->reserve(mById.size());
    }
    mPlanStale = false;
}

void ClientGraph::bindSlices(const SliceMap& slices, const SliceRef* ClientVertex::*field,
                             std::vector<BoundSlice>& bound) noexcept
{
    // A registration number belongs to one registration of one id, so an
    // entry with the slot and number the last frame had in the same place
    // is the same client's, bound to the same vertex while the plan holds.
    if (bound.size() == slices.size())
    {
        bool same = true;
        std::size_t k = 0;
        for (auto s = slices.begin(); s != slices.end() && same; ++s, ++k)
            same = s->second.generation != 0 && s->second.slot == bound[k].slot
                   && s->second.generation == bound[k].generation;
        if (same)
        {
            k = 0;
            for (auto s = slices.begin(); s != slices.end(); ++s, ++k)
                if (bound[k].vertex != nullptr && s->second.present())
                    bound[k].vertex->*field = &s->second;
            return;
        }
    }
    // Remembered only within the capacity the plan reserved: frames never
    // allocate here.
    const bool remember = slices.size() <= bound.capacity();
    bound.clear();
    // Both sides ascend by id: one pass, one comparison per step.
    auto s = slices.begin();
    auto v = mById.begin();
    while (s != slices.end())
    {
        ClientVertex* found = nullptr;
        if (v != mById.end())
        {
            const int order = compareIds(s->first, (*v)->id);
            if (order > 0)
            {
                ++v;
                continue;
            }
            if (order == 0)
            {
                found = *v;
                if (s->second.present())
                    found->*field = &s->second;
                ++v;
            }
        }
        if (remember)
            bound.push_back({s->second.slot, s->second.generation, found});
        ++s;
    }
}

// --- frames -------------------------------------------------------------------------

void ClientGraph::process(const SliceMap& inputSlices, const SliceMap& outputSlices)
{
    if (mFramesToFail.load(std::memory_order_relaxed) > 0 && mFramesToFail.fetch_sub(1, std::memory_order_acq_rel) > 0)
        throw std::runtime_error("graph fault injected by a test");
    if (inputSlices.empty() || outputSlices.empty())
        return;
    if (mPlanStale)
        buildFramePlan(); // a change that ended before update(); rare
    for (ClientVertex* v : mById)
        v->send = v->ret = nullptr;
    bindSlices(inputSlices, &ClientVertex::send, mBoundSends);
    bindSlices(outputSlices, &ClientVertex::ret, mBoundReturns);
    // A client that changed its mode mid-frame may have left entries behind.
    for (ClientVertex* v : mOrder)
        v->inputQueue.clear();
    for (auto it = mOrder.rbegin(); it != mOrder.rend(); ++it)
    {
        const std::size_t left = static_cast<std::size_t>(mOrder.rend() - it);
        if (left > 4 * kPrefetchAhead)
            prefetchVertexLine(**(it + 4 * kPrefetchAhead));
        if (left > 3 * kPrefetchAhead)
            prefetchOutLinks(**(it + 3 * kPrefetchAhead));
        if (left > 2 * kPrefetchAhead)
            prefetchTargets(**(it + 2 * kPrefetchAhead));
        if (left > kPrefetchAhead)
            prefetchVertex(**(it + kPrefetchAhead));
        ClientVertex& v = **it;
        if (v.entry == nullptr)
            continue;
        const std::int32_t mode = modeOf(v.entry);
        const SliceRef* send = v.send;
        if ((mode & (kModeSends | kModeProcessed)) != 0)
        {
            for (const OutLink& out : v.outLinks)
            {
                ClientVertex* t = out.target;
                if (t->entry == nullptr)
                    continue;
                SourceLink& link = *out.link;
                link.slice = send != nullptr ? *send : SliceRef{};
                const std::int32_t targetMode = modeOf(t->entry);
                if ((targetMode & kModeProcessed) != 0)
                    t->inputQueue.push_back(&link);
                if ((mode & kModeProcessed) == 0 && (targetMode & kModeReceives) != 0 && send != nullptr)
                    if (const SliceRef* ret = t->ret)
                        // Published last (the client reads after it), and only
                        // when the sender did not overwrite its slice with a
                        // later block while it was copied.
                        if (copyWires(out, *send, *ret) && stampedFor(*send, frameBlockTime))
                            publishAnswer(*ret, frameBlockTime);
                link.muted = v.muted;
            }
        }
        if ((mode & kModeProcessed) != 0)
            processNode(v);
    }
}

void ClientGraph::processNode(ClientVertex& v)
{
    const SliceRef* send = v.send;
    Node* node = v.node.get();
    if (node == nullptr || node->processor == nullptr || v.enabled == 0)
    {
        v.inputQueue.clear();
        return;
    }
    Processor& processor = *node->processor;

    mDestinations.clear();
    {
        Destination own;
        own.id = v.id;
        if (const SliceRef* ret = v.ret)
            own.slice = *ret;
        own.entry = v.entry;
        own.active = 1;
        own.own = true;
        mDestinations.push_back(own);
    }
    if (v.self != nullptr && send != nullptr)
    {
        v.self->slice = *send;
        v.self->muted = v.muted;
        v.self->active = 1;
        v.inputQueue.insert(v.inputQueue.begin(), v.self);
    }
    for (const OutLink& out : v.outLinks)
    {
        ClientVertex* t = out.target;
        if (t->entry == nullptr || t->enabled != 1)
            continue;
        Destination d;
        d.id = t->id;
        if (const SliceRef* ret = t->ret)
            d.slice = *ret;
        d.entry = t->entry;
        d.wires = &out.link->wires;
        d.active = out.link->active;
        mDestinations.push_back(d);
    }
    std::sort(mDestinations.begin(), mDestinations.end(), [](const Destination& a, const Destination& b) { return a.id < b.id; });

    node->heldTime = heldTime;
    std::uint32_t frames = 0;
    std::int64_t blockTime = 0;
    if (!v.inputQueue.empty() && v.inputQueue.front()->slice.present())
    {
        frames = v.inputQueue.front()->slice.frameCount();
        blockTime = v.inputQueue.front()->slice.header->blockTime();
    }
    else if (mDestinations.front().slice.present())
    {
        frames = mDestinations.front().slice.frameCount();
        blockTime = mDestinations.front().slice.header->blockTime();
    }
    node->blockTime = blockTime;

    guarded("processFrame", [&] { processor.prepareFrame(frames); });
    guarded("processFrame", [&] { processor.setNode(node); });
    guarded("processFrame", [&] { processor.beginFrame(&blockTime); });

    for (SourceLink* r : v.inputQueue)
    {
        if (r->entry != nullptr)
        {
            node->setInputChannels(r->slice, r->buffer.get(), &r->wires, r->active);
            LIPC::SHMSliceBuffer* header = r->slice.present() ? r->slice.header : nullptr;
            guarded("processFrame", [&] {
                processor.processInput(r->entry, typeOf(r->entry), node->inputs.empty() ? nullptr : node->inputs.data(),
                                       static_cast<std::uint16_t>(node->inputs.size()), r->slice.frameCount(),
                                       header != nullptr ? header->mParameters : nullptr, r->entry->mOfflineParameters,
                                       r->muted, r->entry->mStrings);
            });
        }
    }
    v.inputQueue.clear();

    if (frames != 0)
    {
        float** outputs = nullptr;
        guarded("processFrame", [&] { outputs = processor.getOutputBuffers(frames); });
        LIPC::AudioBuffer* buffer = node->output.get();
        if (buffer != nullptr && outputs != nullptr)
        {
            guarded("processFrame", [&] {
                const std::uint32_t n = std::min(frames, buffer->frameCount);
                for (std::uint16_t c = 0; c < processor.getOutputChannelCount() && c < buffer->channelCount; ++c)
                    if (outputs[c] != nullptr)
                        std::memcpy(buffer->channels[c], outputs[c], n * sizeof(float));
            });
        }
    }

    const auto render = [&](Destination& d) {
        node->setInputChannels(d.slice, nullptr, d.wires, d.active);
        LIPC::SHMSliceBuffer* header = d.slice.present() ? d.slice.header : nullptr;
        guarded("processFrame", [&] {
            processor.renderOutput(d.id.c_str(), typeOf(d.entry), node->inputs.empty() ? nullptr : node->inputs.data(),
                                   static_cast<std::uint16_t>(node->inputs.size()), d.slice.frameCount(),
                                   header != nullptr ? header->mParameters : nullptr, d.entry->mOfflineParameters);
        });
    };
    for (Destination& d : mDestinations)
        if (!d.own && d.entry != nullptr)
            render(d);
    for (Destination& d : mDestinations)
        if (d.own)
            render(d);

    guarded("processFrame", [&] { processor.endFrame(&blockTime); });

    for (const OutLink& out : v.outLinks)
        if (out.target->entry != nullptr && out.target->enabled == 1)
            if (const SliceRef* ret = out.target->ret)
                publishAnswer(*ret, frameBlockTime);
}

} // namespace Q3D
