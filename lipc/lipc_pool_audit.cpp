// The connection pool's audit (see lipc_pool_audit.h); the layout it reads
// is in lipc_pool_layout.h.

#include "lipc/lipc_pool_audit.h"

#include "lipc/lipc_pool_layout.h"

#include <algorithm>

namespace LIPC::pool {

namespace {

// The colour a compact tree keeps in bit 1 of a node's parent link.
constexpr std::uint64_t kColourBit = 2;
constexpr int kMaxTreeDepth = 2 * 64; // a red-black tree of any size this pool can hold stays far below

bool holds(const std::vector<std::size_t>& sorted, std::size_t value) noexcept
{
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

std::string at(const std::string& what, std::size_t offset) { return what + " at offset " + std::to_string(offset); }

} // namespace

PoolAudit::PoolAudit(const char* base, std::size_t size) : mBase(base), mSize(size) { audit(); }

bool PoolAudit::fail(std::string what)
{
    if (mProblem.empty())
        mProblem = std::move(what);
    return false;
}

void PoolAudit::audit()
{
    if (mSize < kManagerOffset + kFirstBlock + 2 * kBlockHeaderBytes)
    {
        fail("pool too small");
        return;
    }
    std::uint32_t state = 0;
    std::memcpy(&state, mBase + kStateWord, sizeof state);
    if (state != kStateInitialised)
    {
        fail("pool state word is " + std::to_string(state) + ", not initialised");
        return;
    }
    const char* manager = mBase + kManagerOffset;
    const std::uint64_t managed = readWord(manager + kManagedSize);
    const std::uint64_t extra = readWord(manager + kExtraHeaderBytes);
    const std::uint64_t allocated = readWord(manager + kAllocatedBytes);
    if (managed != mSize - kManagerOffset || extra != sizeof(SegmentManager) - sizeof(MemoryAlgorithm)
        || allocated > managed)
    {
        fail(at("allocator header (size, header bytes or allocated count) overwritten", kManagerOffset));
        return;
    }
    if (!walkBlocks())
        return;
    if (!checkTree(kManagerOffset + kFreeTreeHeader, kManagerOffset + kFreeTreeCount, mFree, "free-block tree"))
        return;
    checkNamed();
}

// Every block from the first to the end block, by its size word: each in
// the pool, its size at least a block's, its flags agreeing with its
// neighbour's, landing exactly on the end block.
bool PoolAudit::walkBlocks()
{
    const std::size_t first = kManagerOffset + kFirstBlock;
    const std::size_t end = mSize - kBlockHeaderBytes; // the pool's size is a multiple of the unit
    const std::size_t maxBlocks = (end - first) / (kMinBlockUnits * kAlignment) + 1;
    std::size_t block = first;
    bool prevAllocated = true; // the end block stands before the first
    for (std::size_t n = 0; block != end; ++n)
    {
        if (n > maxBlocks)
            return fail(at("block chain does not end", block));
        const std::uint64_t word = readWord(mBase + block + 8);
        const std::uint64_t units = word & kSizeMask;
        const bool isAllocated = (word & kAllocatedBit) != 0;
        if (((word & kPrevAllocatedBit) != 0) != prevAllocated)
            return fail(at("block header's previous-block flag disagrees", block));
        if (units < kMinBlockUnits || units > (end - block) / kAlignment)
            return fail(at("block header size " + std::to_string(units) + " units out of the pool", block));
        const std::size_t next = block + static_cast<std::size_t>(units) * kAlignment;
        if (isAllocated)
        {
            mUsed.push_back(block + kBlockHeaderBytes);
            mCapacity.push_back(static_cast<std::size_t>(units) * kAlignment - kBlockHeaderBytes + kUsableFromNext);
        }
        else
        {
            // Boost merges free neighbours, and a free block's size is
            // repeated in front of the next one.
            if (!prevAllocated)
                return fail(at("two free blocks in a row", block));
            if (readWord(mBase + next) != units)
                return fail(at("free block's size not repeated after it", block));
            mFree.push_back(block + kBlockHeaderBytes);
        }
        prevAllocated = isAllocated;
        block = next;
    }
    const std::uint64_t endWord = readWord(mBase + end + 8);
    if ((endWord & kAllocatedBit) == 0 || ((endWord & kPrevAllocatedBit) != 0) != prevAllocated
        || (endWord & kSizeMask) != (end - first) / kAlignment)
        return fail(at("end block header overwritten", end));
    return true;
}

// A compact red-black tree whose nodes must all be in `nodes`: links in
// the pool, each child's parent link back to its parent, red nodes with
// black children, one black height, the header's links on the root and
// the extreme nodes, and exactly the count it keeps.
bool PoolAudit::checkTree(std::size_t header, std::size_t countField, const std::vector<std::size_t>& nodes,
                          const char* what)
{
    const std::uint64_t count = readWord(mBase + countField);
    if (count > nodes.size())
        return fail(at(what, header) + ": count " + std::to_string(count) + " exceeds its blocks");
    std::size_t root = 0, left = 0, right = 0;
    bool rootNull = false, leftNull = false, rightNull = false;
    if (!offsetTarget(mBase, mSize, header, kColourBit, root, rootNull)
        || !offsetTarget(mBase, mSize, header + 8, 0, left, leftNull)
        || !offsetTarget(mBase, mSize, header + 16, 0, right, rightNull) || leftNull || rightNull)
        return fail(at(what, header) + ": header links out of the pool");
    if ((readWord(mBase + header) & kColourBit) != 0)
        return fail(at(what, header) + ": header colour overwritten");
    if (rootNull)
    {
        if (count != 0 || left != header || right != header)
            return fail(at(what, header) + ": empty tree with links or a count");
        return true;
    }
    if ((readWord(mBase + root) & kColourBit) == 0)
        return fail(at(what, root) + ": red root");
    std::size_t visited = 0, leftmost = root, rightmost = root;
    if (visitTree(root, header, nodes, visited, static_cast<std::size_t>(count), 0, leftmost, rightmost, what) < 0)
        return false;
    if (visited != count)
        return fail(at(what, header) + ": holds " + std::to_string(visited) + " nodes, counts "
                    + std::to_string(count));
    if (left != leftmost || right != rightmost)
        return fail(at(what, header) + ": header's first or last link overwritten");
    return true;
}

// Returns the black height below `node`, or -1 (problem recorded).
int PoolAudit::visitTree(std::size_t node, std::size_t parent, const std::vector<std::size_t>& nodes,
                         std::size_t& visited, std::size_t limit, int depth, std::size_t& leftmost,
                         std::size_t& rightmost, const char* what)
{
    if (depth > kMaxTreeDepth || ++visited > limit)
        return fail(at(what, node) + ": more nodes than it counts"), -1;
    if (!holds(nodes, node))
        return fail(at(what, node) + ": link to a place that is no node of it"), -1;
    if (mReached != nullptr)
        mReached->push_back(node);
    std::size_t up = 0;
    bool upNull = false;
    if (!offsetTarget(mBase, mSize, node, kColourBit, up, upNull) || upNull || up != parent)
        return fail(at(what, node) + ": parent link disagrees"), -1;
    const bool black = (readWord(mBase + node) & kColourBit) != 0;
    int heights[2] = {0, 0};
    for (int side = 0; side < 2; ++side)
    {
        std::size_t child = 0;
        bool childNull = false;
        if (!offsetTarget(mBase, mSize, node + 8 + 8 * side, 0, child, childNull))
            return fail(at(what, node) + ": child link out of the pool"), -1;
        if (childNull)
            continue;
        if (!black && (readWord(mBase + child) & kColourBit) == 0)
            return fail(at(what, node) + ": red node with a red child"), -1;
        if (side == 0 && node == leftmost)
            leftmost = child;
        if (side == 1 && node == rightmost)
            rightmost = child;
        heights[side] = visitTree(child, node, nodes, visited, limit, depth + 1, leftmost, rightmost, what);
        if (heights[side] < 0)
            return -1;
    }
    if (heights[0] != heights[1])
        return fail(at(what, node) + ": unbalanced"), -1;
    return heights[0] + (black ? 1 : 0);
}

// The named-object index: its nodes are allocated blocks, each holding one
// list object with its name inside the block. No unique objects are kept.
bool PoolAudit::checkNamed()
{
    for (std::size_t i = 0; i < mUsed.size(); ++i)
        if (mCapacity[i] >= kNamedNameOffset + 2)
            mNamed.push_back(mUsed[i]);
    if (!checkTree(kManagerOffset + kUniqueHeader, kManagerOffset + kUniqueCount, {}, "unique-object index"))
        return false;
    // The candidates are every block big enough; the tree walk keeps those it
    // reaches, as it read them (read again, a flipped link could lead
    // anywhere, round in circles included).
    std::vector<std::size_t> candidates;
    candidates.swap(mNamed);
    std::vector<std::size_t> reached;
    mReached = &reached;
    const bool treeSound =
        checkTree(kManagerOffset + kNamedHeader, kManagerOffset + kNamedCount, candidates, "named-object index");
    mReached = nullptr;
    if (!treeSound)
        return false;
    mNamed = reached;
    std::vector<std::size_t> inOrder = reached;
    std::sort(mNamed.begin(), mNamed.end());
    for (std::size_t node : mNamed)
    {
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(mUsed.begin(), mUsed.end(), node) - mUsed.begin());
        const char* header = mBase + node + kTreeNodeBytes;
        const std::uint64_t valueBytes = readWord(header);
        std::uint16_t chars = 0;
        std::memcpy(&chars, header + 8, sizeof chars);
        const auto valueAlignment = static_cast<unsigned char>(header[10]);
        const auto typeAndChar = static_cast<unsigned char>(header[11]);
        if (valueBytes != sizeof(List) || valueAlignment != alignof(List) || typeAndChar != kNamedCharType || chars == 0
            || chars > kMaxNameChars || kNamedNameOffset + chars + 1 > mCapacity[i])
            return fail(at("named-object index entry (block header) overwritten", node));
        std::size_t manager = 0;
        bool managerNull = false;
        if (!offsetTarget(mBase, mSize, node + kNamedValueOffset, 0, manager, managerNull) || managerNull
            || manager != kManagerOffset)
            return fail(at("list object's allocator overwritten", node + kNamedValueOffset));
    }
    // The names as read now, each checked once more here against its own
    // bounds: what callers look lists up by. Copied into one buffer, then
    // handed out as views of it.
    std::vector<std::size_t> ends;
    ends.reserve(inOrder.size());
    for (std::size_t node : inOrder)
    {
        const char* header = mBase + node + kTreeNodeBytes;
        std::uint16_t chars = 0;
        std::memcpy(&chars, header + 8, sizeof chars);
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(mUsed.begin(), mUsed.end(), node) - mUsed.begin());
        if (chars == 0 || chars > kMaxNameChars || kNamedNameOffset + chars + 1 > mCapacity[i])
            return fail(at("named-object index entry (block header) overwritten", node));
        mNames.append(mBase + node + kNamedNameOffset, chars);
        ends.push_back(mNames.size());
    }
    mNamedLists.reserve(inOrder.size());
    for (std::size_t k = 0, from = 0; k < inOrder.size(); from = ends[k++])
        mNamedLists.push_back({std::string_view(mNames).substr(from, ends[k] - from), inOrder[k] + kNamedValueOffset});
    return true;
}

std::size_t PoolAudit::find(std::string_view name) const noexcept
{
    for (const Named& n : mNamedLists)
        if (n.name == name)
            return n.list;
    return 0;
}

std::string PoolAudit::checkList(std::size_t listOffset, std::string_view name) const
{
    std::vector<std::size_t> nodes;
    return walkList(listOffset, name, nodes);
}

std::string PoolAudit::walkList(std::size_t listOffset, std::string_view name, std::vector<std::size_t>& nodes,
                                const std::vector<std::size_t>* taken) const
{
    nodes.clear();
    if (!sound())
        return mProblem;
    if (listOffset < kNamedValueOffset || !holds(mNamed, listOffset - kNamedValueOffset))
        return at("list " + std::string(name) + " is no named object", listOffset);
    const std::uint64_t length = readWord(mBase + listOffset + kListLength);
    if (length > mUsed.size())
        return at("list " + std::string(name) + ": length " + std::to_string(length) + " exceeds the pool's blocks",
                  listOffset);
    const std::size_t root = listOffset + kListRoot;
    std::size_t node = 0, back = root, count = 0;
    bool isNull = false;
    if (!offsetTarget(mBase, mSize, root, 0, node, isNull) || isNull)
        return at("list " + std::string(name) + ": root's next link out of the pool", root);
    while (node != root)
    {
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(mUsed.begin(), mUsed.end(), node) - mUsed.begin());
        if (++count > length || i == mUsed.size() || mUsed[i] != node || mCapacity[i] < sizeof(ListNode)
            || holds(mNamed, node))
            return at("list " + std::string(name) + ": link to a place that is no node of it", back);
        if (taken != nullptr && holds(*taken, node))
            return at("list " + std::string(name) + ": node belongs to another list too", node);
        std::size_t prev = 0;
        if (!offsetTarget(mBase, mSize, node + 8, 0, prev, isNull) || isNull || prev != back)
            return at("list " + std::string(name) + ": node's previous link disagrees", node);
        nodes.push_back(node);
        back = node;
        if (!offsetTarget(mBase, mSize, node, 0, node, isNull) || isNull)
            return at("list " + std::string(name) + ": node's next link out of the pool", back);
    }
    std::size_t last = 0;
    if (!offsetTarget(mBase, mSize, root + 8, 0, last, isNull) || isNull || last != back)
        return at("list " + std::string(name) + ": root's previous link disagrees", root);
    if (count != length)
        return at("list " + std::string(name) + ": holds " + std::to_string(count) + " nodes, counts "
                      + std::to_string(length),
                  listOffset);
    // A link that changed while it was walked can lead to a node twice.
    std::vector<std::size_t> sorted = nodes;
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
        return at("list " + std::string(name) + ": node met twice", *twice);
    return {};
}

} // namespace LIPC::pool
