#pragma once
// The connection pool's audit: every pointer, offset and size of the pool's
// own bookkeeping (allocator header, block headers, the free-block tree, the
// named-object index, a list's links) is checked against the pool's bounds,
// alignment and each other before Boost is let to follow, write or free
// through it. A client can write anything there; a pool that fails is never
// mended in place (the host rebuilds it, clients leave it alone).
//
// The audit reads raw bytes only; it forms no pointer outside the mapping.
// It holds for the moment it ran, and a link that another party flips after
// the audit read it may say anything when read again: every word the audit
// follows is read once, and what it found (the named lists, each list's
// nodes) is kept here, so callers follow and write through these offsets
// and never through a link read again from the pool.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace LIPC::pool {

class PoolAudit
{
public:
    // Audits the pool mapped at `base` (`size` bytes, the whole mapping).
    PoolAudit(const char* base, std::size_t size);
    // The names it hands out point into the audit itself.
    PoolAudit(const PoolAudit&) = delete;
    PoolAudit& operator=(const PoolAudit&) = delete;

    bool sound() const noexcept { return mProblem.empty(); }
    // What was found, naming the object ("" when sound).
    const std::string& problem() const noexcept { return mProblem; }

    // Checks the list object at `listOffset` (from the mapping's start): one
    // the index holds, its allocator this pool's, every node a block of its
    // own whose links agree both ways, ending at its root after exactly its
    // length. "" when sound, else what was found. Needs a sound audit.
    std::string checkList(std::size_t listOffset, std::string_view name) const;
    // The same, handing out the nodes it walked, in list order, each read
    // once (`nodes` is replaced).
    // `taken` (ascending): nodes other lists hold, which this one may not.
    std::string walkList(std::size_t listOffset, std::string_view name, std::vector<std::size_t>& nodes,
                         const std::vector<std::size_t>* taken = nullptr) const;

    // A named object of the index as the audit read it. Its name is kept
    // by the audit (one buffer for all of them: a thousand clients' names
    // each in a string of its own cost a heap that glibc gave back and
    // faulted in again on every read).
    struct Named
    {
        std::string_view name;
        std::size_t list = 0; // the list object, from the mapping's start
    };
    // Every named object, in index order (empty unless sound).
    const std::vector<Named>& named() const noexcept { return mNamedLists; }
    // The list object of that name; 0 when there is none.
    std::size_t find(std::string_view name) const noexcept;

private:
    void audit();
    bool walkBlocks();
    bool checkTree(std::size_t header, std::size_t countField, const std::vector<std::size_t>& nodes, const char* what);
    int visitTree(std::size_t node, std::size_t parent, const std::vector<std::size_t>& nodes, std::size_t& visited,
                  std::size_t limit, int depth, std::size_t& leftmost, std::size_t& rightmost, const char* what);
    bool checkNamed();
    bool fail(std::string what);

    const char* mBase;
    std::size_t mSize;
    std::string mProblem;
    std::vector<std::size_t> mUsed;     // an allocated block's first user byte (from the mapping's start), ascending
    std::vector<std::size_t> mCapacity; // its usable bytes, same order
    std::vector<std::size_t> mFree;     // a free block's tree node, ascending
    std::vector<std::size_t> mNamed;    // a named object's tree node, ascending
    std::vector<Named> mNamedLists;     // in index order
    std::string mNames;                 // their names, one after the other
    std::vector<std::size_t>* mReached = nullptr; // where visitTree records the nodes it met
};

} // namespace LIPC::pool
