// System V segments and key files (Linux).

#include "lipc/lipc_shm.h"
#include "lipc/lipc_sanitizers.h"

#include "lipc/lct_log.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(QP_TSAN)
#include <sys/mman.h>
#endif

namespace LIPC {

namespace {

bool isNameCharacter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isValidName(const char* name, std::size_t maxLength) noexcept
{
    if (name == nullptr || name[0] == '\0')
        return false;
    for (std::size_t i = 0; i <= maxLength; ++i)
    {
        if (name[i] == '\0')
            return true;
        if (i == maxLength || !isNameCharacter(name[i]))
            return false;
    }
    return false;
}

// The segment belongs to us alone: we own and created it, and nobody else
// has any access bit.
bool isPrivateToUs(const ipc_perm& perm) noexcept
{
    const uid_t me = geteuid();
    return perm.uid == me && perm.cuid == me && (perm.mode & 0077) == 0;
}

} // namespace

bool isValidClientId(const char* id) noexcept
{
    return isValidName(id, kMaxClientIdLength);
}

bool isValidObjectName(const char* name) noexcept
{
    return isValidName(name, kMaxObjectNameLength);
}

std::string keyFileRoot()
{
    // One override for the whole key-file folder, so tests need no /tmp
    // state of their own and parallel runs get distinct keys.
    const char* root = std::getenv("LIPC_ROOT");
    if (root != nullptr && root[0] != '\0')
        return root;
    return "/tmp";
}

std::string keyFilePath(const char* name)
{
    return keyFileRoot() + "/LIPC_" + (name != nullptr ? name : "");
}

namespace {

// glibc's ftok(path, 1), taken from a file we opened.
int keyOf(const struct stat& st) noexcept
{
    return static_cast<int>((st.st_ino & 0xffffu) | ((st.st_dev & 0xffu) << 16) | (1u << 24));
}

// Descriptor of the existing key file at `path`: never follows a symlink and
// never blocks on a FIFO planted under the name.
int openKeyFile(const std::string& path) noexcept
{
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Inodes a new key file may try before it takes whatever it gets.
constexpr int kKeyFileAttempts = 16;

// Creates the key file at `path` on an inode whose key no segment holds yet.
// ftok keeps only 16 bits of the inode, so a new file can share its key with
// a key file of another folder (another session root, another user's run)
// whose segment exists: that key would make our creation fail as "in use" or
// our opener attach a stranger's segment. The file is made under a private
// name and linked into place once its key is free; refused inodes stay open
// meanwhile so that the file system cannot hand them out again. Returns the
// descriptor of the file at `path` (made by us or, when another process won
// the race, by it), or -1 with errno set.
int createKeyFile(const std::string& path) noexcept
{
    int held[kKeyFileAttempts];
    int heldCount = 0;
    int result = -1;
    int error = 0;
    try
    {
        for (int attempt = 0; attempt < kKeyFileAttempts; ++attempt)
        {
            const std::string staging = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
            const int fd = ::open(staging.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd == -1)
            {
                error = errno;
                break;
            }
            struct stat st{};
            const bool keyFree = ::fstat(fd, &st) == 0 && ::shmget(keyOf(st), 0, 0) == -1 && errno == ENOENT;
            if (keyFree || attempt == kKeyFileAttempts - 1)
            {
                const bool linked = ::link(staging.c_str(), path.c_str()) == 0;
                const int linkError = errno;
                ::unlink(staging.c_str());
                ::close(fd);
                if (linked || linkError == EEXIST)
                    result = openKeyFile(path);
                else
                    // A file system without hard links: the plain way.
                    result = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
                error = errno;
                break;
            }
            ::unlink(staging.c_str());
            held[heldCount++] = fd;
        }
    }
    catch (...)
    {
        error = ENOMEM;
    }
    for (int i = 0; i < heldCount; ++i)
        ::close(held[i]);
    if (result == -1)
        errno = error;
    return result;
}

} // namespace

int shmKey(const char* name)
{
    if (!isValidObjectName(name))
    {
        Lct::Log(Lct::ERRO, "shmKey", "Could not create key for shm object (ftok) (%.96s): %s", name != nullptr ? name : "",
                 "not a valid object name");
        return -1;
    }
    const std::string path = keyFilePath(name);
    // Never follow a symlink, never truncate, never block on a FIFO planted
    // under the name; the file must be a regular file we own.
    int fd = openKeyFile(path);
    if (fd == -1 && errno == ENOENT)
        fd = createKeyFile(path);
    if (fd == -1)
    {
        Lct::Log(Lct::ERRO, "shmKey", "Could not create key for shm object (ftok) (%s): %s", name, std::strerror(errno));
        return -1;
    }
    struct stat st{};
    const bool statOk = ::fstat(fd, &st) == 0;
    const int statErrno = errno;
    ::close(fd);
    if (!statOk)
    {
        Lct::Log(Lct::ERRO, "shmKey", "Could not create key for shm object (ftok) (%s): %s", name, std::strerror(statErrno));
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    {
        Lct::Log(Lct::ERRO, "shmKey", "Could not create key for shm object (ftok) (%s): %s", name,
                 "key file is not a regular file of ours");
        return -1;
    }
    return keyOf(st);
}

int presentShmKey(const char* name)
{
    if (isValidObjectName(name))
    {
        struct stat st
        {
        };
        if (::lstat(keyFilePath(name).c_str(), &st) != 0 && errno == ENOENT)
            return -1; // errno stays ENOENT
    }
    return shmKey(name);
}

int existingShmKey(const char* name) noexcept
{
    if (!isValidObjectName(name))
        return -1;
    struct stat st
    {
    };
    if (::lstat(keyFilePath(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return -1;
    return keyOf(st);
}

bool removeAbandonedKeyFile(const char* name, int minAgeSeconds) noexcept
{
    if (!isValidObjectName(name))
        return false;
    try
    {
        const std::string path = keyFilePath(name);
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            return false;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec - st.st_ctim.tv_sec < minAgeSeconds)
            return false;
        if (::shmget(keyOf(st), 0, 0) != -1 || errno != ENOENT)
            return false;
        // A host holds its session's key file locked for its life.
        const int fd = openKeyFile(path);
        if (fd == -1)
            return false;
        struct stat opened
        {
        };
        const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
        const bool removed = same && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0;
        ::close(fd);
        return removed;
    }
    catch (...)
    {
        return false;
    }
}

void ShmManaged::removeKeyFile() noexcept
{
    if (mKey == -1)
        return;
    try
    {
        const std::string path = keyFilePath(mName.c_str());
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && keyOf(st) == mKey)
            ::unlink(path.c_str());
    }
    catch (...)
    {
    }
}

SessionNames::SessionNames() : mPrefix(defaultPrefix()) {}

SessionNames::SessionNames(std::string prefix) : mPrefix(std::move(prefix)) {}

std::string SessionNames::defaultPrefix()
{
    const char* prefix = std::getenv("LIPC_SESSION_PREFIX");
    if (prefix != nullptr && prefix[0] != '\0')
        return prefix;
    return "LIPC";
}

std::string SessionNames::version() const { return mPrefix + "_VERSION"; }
std::string SessionNames::session() const { return mPrefix + "_SESSION"; }
std::string SessionNames::noConnect() const { return session() + "_NOCONNECT"; }
std::string SessionNames::dawValues() const { return session() + "_PANNER_DAW_VALS"; }
std::string SessionNames::pool() const { return session() + "_CONNECTION_POOL"; }
std::string SessionNames::connectionList() const { return session() + "_CONNECTION_LIST"; }

std::string generateUUID()
{
    // The generator draws from the system's entropy source and sets the
    // version (4) and variant (binary 10) bits itself.
    boost::uuids::random_generator generator;
    boost::uuids::uuid id = generator();
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);
    return boost::uuids::to_string(id);
}

ShmManaged::~ShmManaged() = default;

void ShmManaged::attachExisting(const char* name, SizeCheck sizeOk, NameCheck nameOk) noexcept
{
    if (!nameOk(name))
    {
        Lct::Log(Lct::ERRO, "ShmManagedOpen", "Refused shm object name (%.96s)", name != nullptr ? name : "");
        return;
    }
    try
    {
        mName = name;
    }
    catch (...)
    {
        return;
    }
    mKey = presentShmKey(name); // an opener makes no key file
    if (mKey == -1)
        return;
    const int id = ::shmget(mKey, 0, 0600);
    if (id == -1)
    {
        // A missing segment is an ordinary answer; the user tests the address.
        if (errno != ENOENT)
            Lct::Log(Lct::WARN, "ShmManagedOpen", "Could not get shm object (shmget) (%s): %s", name, std::strerror(errno));
        return;
    }
    shmid_ds ds{};
    if (::shmctl(id, IPC_STAT, &ds) == -1)
    {
        Lct::Log(Lct::ERRO, "ShmManagedOpen", "Could not inspect shm object (shmctl) (%s): %s", name, std::strerror(errno));
        return;
    }
    if (!isPrivateToUs(ds.shm_perm))
    {
        Lct::Log(Lct::ERRO, "ShmManagedOpen", "Refused shm object (%s): not private to this user", name);
        return;
    }
    if (!sizeOk(ds.shm_segsz))
    {
        Lct::Log(Lct::ERRO, "ShmManagedOpen", "Refused shm object (%s): size %zu does not fit its record", name,
                 static_cast<std::size_t>(ds.shm_segsz));
        return;
    }
    mShmId = id;
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
    {
        std::perror("shmat");
        return;
    }
    mAddress = address;
    mSize = ds.shm_segsz;
}

bool ShmManaged::createExclusive(const char* name, std::size_t size, SizeCheck sizeOk, NameCheck nameOk) noexcept
{
    if (!nameOk(name))
    {
        Lct::Log(Lct::ERRO, "ShmManagedCreateOpen", "Refused shm object name (%.96s)", name != nullptr ? name : "");
        return false;
    }
    try
    {
        mName = name;
    }
    catch (...)
    {
        return false;
    }
    if (!sizeOk(size))
    {
        Lct::Log(Lct::ERRO, "ShmManagedCreateOpen", "Refused shm object (%s): size %zu does not fit its record", name, size);
        return false;
    }
    mKey = shmKey(name);
    if (mKey == -1)
        return false;

    int id = -1;
    for (int attempt = 0; attempt < 2 && id == -1; ++attempt)
    {
        id = ::shmget(mKey, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id != -1 && existingShmKey(name) != mKey && attempt == 0)
        {
            // The key file went between our open and the creation (a host
            // took it for abandoned): nobody would find the segment by the
            // name. Both are made anew.
            ::shmctl(id, IPC_RMID, nullptr);
            id = -1;
            mKey = shmKey(name);
            if (mKey == -1)
                return false;
            continue;
        }
        if (id != -1)
            break;
        if (errno != EEXIST)
        {
            Lct::Log(Lct::ERRO, "ShmManagedCreateOpen", "Could not create shm object (shmget) (%s): %s", name, std::strerror(errno));
            return false;
        }
        // Something holds the key: replace it only when it is a leftover of
        // ours that no process has attached (a peer that died).
        const int old = ::shmget(mKey, 0, 0);
        if (old == -1)
            continue; // gone in between
        shmid_ds ds{};
        if (attempt == 0 && ::shmctl(old, IPC_STAT, &ds) == 0 && isPrivateToUs(ds.shm_perm) && ds.shm_nattch == 0
            && ::shmctl(old, IPC_RMID, nullptr) == 0)
        {
            Lct::Log(Lct::WARN, "ShmManagedCreateOpen", "Replaced a stale shm object (%s)", name);
            continue;
        }
        Lct::Log(Lct::ERRO, "ShmManagedCreateOpen", "Refused existing shm object (%s): in use or not ours", name);
        return false;
    }
    if (id == -1)
    {
        Lct::Log(Lct::ERRO, "ShmManagedCreateOpen", "Could not create shm object (shmget) (%s): %s", name, std::strerror(EEXIST));
        return false;
    }
    mShmId = id;
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
    {
        std::perror("shmat");
        return false;
    }
    mAddress = address;
    mSize = size;
    return true;
}

void ShmManaged::detach() noexcept
{
    if (mAddress != nullptr)
    {
#if defined(QP_TSAN)
        // ThreadSanitizer does not see shmdt: the next segment mapped at this
        // address would inherit this one's access history. An anonymous
        // mapping takes the range (which detaches the segment) and the
        // intercepted munmap then forgets the history before the range can
        // be reused.
        const long page = ::sysconf(_SC_PAGESIZE);
        const std::size_t length = (mSize + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page)
                                   * static_cast<std::size_t>(page);
        if (length != 0
            && ::mmap(mAddress, length, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED)
            ::munmap(mAddress, length);
        else
            ::shmdt(mAddress);
#else
        ::shmdt(mAddress);
#endif
        mAddress = nullptr;
    }
}

void ShmManaged::removeSegment() noexcept
{
    if (mShmId == -1)
        return;
    if (::shmctl(mShmId, IPC_RMID, nullptr) == -1)
        Lct::Log(Lct::ERRO, "ShmManagedCreateOpen", "Could not remove shm object (shmctl) (%s): %s", mName.c_str(), std::strerror(errno));
    mShmId = -1;
}

int ShmManaged::remove(const char* name)
{
    const int key = shmKey(name);
    if (key == -1)
        return -1;
    const int id = ::shmget(key, 0, 0);
    if (id == -1)
    {
        if (errno == ENOENT)
            return 0;
        Lct::Log(Lct::ERRO, "remove", "Could not get shm object (shmget) (%s): %s", name, std::strerror(errno));
        return -1;
    }
    shmid_ds ds{};
    if (::shmctl(id, IPC_STAT, &ds) == -1 || ds.shm_perm.uid != geteuid())
    {
        Lct::Log(Lct::ERRO, "remove", "Could not remove shm object (shmctl) (%s): %s", name, "not ours");
        return -1;
    }
    if (::shmctl(id, IPC_RMID, nullptr) == -1)
    {
        Lct::Log(Lct::ERRO, "remove", "Could not remove shm object (shmctl) (%s): %s", name, std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace LIPC
