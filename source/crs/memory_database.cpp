#include "crs/memory_database.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <sqlite3.h>

struct MemoryFile {
    // SQLite reaches the methods through this first member.
    sqlite3_file base;
    MemoryBuffer* buffer;
};

namespace {

MemoryBuffer& bufferOf(sqlite3_file* file) {
    return *reinterpret_cast<MemoryFile*>(file)->buffer;
}

// ---- File operations.

int fileClose(sqlite3_file*) {
    return SQLITE_OK;
}

int fileRead(sqlite3_file* file, void* destination, int amount, sqlite3_int64 offset) {
    const MemoryBuffer& buffer = bufferOf(file);
    if (offset >= 0 && amount >= 0 &&
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount) <= buffer.size()) {
        std::memcpy(destination, buffer.data() + offset, static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    // A short read hands over the bytes that exist; SQLite expects the rest of the destination zeroed.
    const std::size_t wanted = static_cast<std::size_t>(amount > 0 ? amount : 0);
    std::size_t available = 0;
    if (offset >= 0 && static_cast<std::uint64_t>(offset) < buffer.size())
        available = std::min<std::size_t>(wanted, buffer.size() - static_cast<std::size_t>(offset));
    if (available)
        std::memcpy(destination, buffer.data() + offset, available);
    std::memset(static_cast<unsigned char*>(destination) + available, 0, wanted - available);
    return SQLITE_IOERR_SHORT_READ;
}

int fileWrite(sqlite3_file* file, const void* source, int amount, sqlite3_int64 offset) {
    MemoryBuffer& buffer = bufferOf(file);
    if (offset < 0 || amount < 0) return SQLITE_IOERR_WRITE;
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount);
    try {
        if (end > buffer.size()) buffer.resize(static_cast<std::size_t>(end), 0);
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    std::memcpy(buffer.data() + offset, source, static_cast<std::size_t>(amount));
    return SQLITE_OK;
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (size < 0) return SQLITE_IOERR_TRUNCATE;
    try {
        bufferOf(file).resize(static_cast<std::size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

int fileSync(sqlite3_file*, int) {
    return SQLITE_OK;
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
    *size = static_cast<sqlite3_int64>(bufferOf(file).size());
    return SQLITE_OK;
}

int fileLock(sqlite3_file*, int) {
    return SQLITE_OK;
}

int fileCheckReservedLock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}

int fileControl(sqlite3_file* file, int op, void* argument) {
    if (op == SQLITE_FCNTL_VFSNAME) {
        const MemoryBuffer& buffer = bufferOf(file);
        *static_cast<char**>(argument) = sqlite3_mprintf("mem(%p,%lld)", static_cast<const void*>(buffer.data()),
                                                         static_cast<long long>(buffer.size()));
        return SQLITE_OK;
    }
    return SQLITE_NOTFOUND;
}

int fileSectorSize(sqlite3_file*) {
    return 1024;
}

int fileDeviceCharacteristics(sqlite3_file*) {
    return SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL | SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

int fileShmMap(sqlite3_file*, int, int, int, void volatile**) {
    return SQLITE_IOERR_SHMMAP;
}

int fileShmLock(sqlite3_file*, int, int, int) {
    return SQLITE_IOERR_SHMLOCK;
}

void fileShmBarrier(sqlite3_file*) {}

int fileShmUnmap(sqlite3_file*, int) {
    return SQLITE_OK;
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    MemoryBuffer& buffer = bufferOf(file);
    if (offset >= 0 && amount >= 0 &&
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount) <= buffer.size())
        *pointer = buffer.data() + offset;
    else
        *pointer = nullptr;
    return SQLITE_OK;
}

int fileUnfetch(sqlite3_file*, sqlite3_int64, void*) {
    return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileLock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

// ---- The buffers waiting to be opened.

// A file name is the number of a ticket that openMemoryDatabase hands out for one buffer and the file
// system takes back when it opens the file: no name, whatever its text, can lead the file system to memory
// that was not given to it for that one open.
std::mutex ticketMutex;
std::map<std::uint64_t, MemoryBuffer*> tickets;
std::uint64_t lastTicket = 0;

std::uint64_t issueTicket(MemoryBuffer& buffer) {
    std::lock_guard<std::mutex> lock(ticketMutex);
    tickets[++lastTicket] = &buffer;
    return lastTicket;
}

MemoryBuffer* redeemTicket(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(ticketMutex);
    const auto found = tickets.find(ticket);
    if (found == tickets.end()) return nullptr;
    MemoryBuffer* buffer = found->second;
    tickets.erase(found);
    return buffer;
}

std::string hexName(std::uint64_t number) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[number & 0xF]);
        number >>= 4;
    } while (number != 0);
    return text;
}

// ---- File system operations.

sqlite3_vfs* defaultFileSystem(sqlite3_vfs* self) {
    return static_cast<sqlite3_vfs*>(self->pAppData);
}

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int*) {
    file->pMethods = nullptr;
    if (!(flags & SQLITE_OPEN_MAIN_DB) || !name) return SQLITE_CANTOPEN;
    char* end = nullptr;
    const unsigned long long ticket = std::strtoull(name, &end, 16);
    if (ticket == 0 || end == name || *end != '\0') return SQLITE_CANTOPEN;
    MemoryBuffer* buffer = redeemTicket(ticket);
    if (!buffer) return SQLITE_CANTOPEN;
    auto* memory = reinterpret_cast<MemoryFile*>(file);
    memory->buffer = buffer;
    file->pMethods = &kMethods;
    return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs*, const char*, int) {
    return SQLITE_OK;
}

int vfsAccess(sqlite3_vfs*, const char*, int, int* result) {
    *result = 0;
    return SQLITE_OK;
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (size <= 0) return SQLITE_OK;
    std::strncpy(out, name, static_cast<std::size_t>(size));
    out[size - 1] = '\0';
    return SQLITE_OK;
}

void* vfsDlOpen(sqlite3_vfs* self, const char* name) {
    return defaultFileSystem(self)->xDlOpen(defaultFileSystem(self), name);
}
void vfsDlError(sqlite3_vfs* self, int size, char* out) {
    defaultFileSystem(self)->xDlError(defaultFileSystem(self), size, out);
}
void (*vfsDlSym(sqlite3_vfs* self, void* handle, const char* symbol))(void) {
    return defaultFileSystem(self)->xDlSym(defaultFileSystem(self), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* self, void* handle) {
    defaultFileSystem(self)->xDlClose(defaultFileSystem(self), handle);
}
int vfsRandomness(sqlite3_vfs* self, int size, char* out) {
    return defaultFileSystem(self)->xRandomness(defaultFileSystem(self), size, out);
}
int vfsSleep(sqlite3_vfs* self, int microseconds) {
    return defaultFileSystem(self)->xSleep(defaultFileSystem(self), microseconds);
}
int vfsCurrentTime(sqlite3_vfs* self, double* now) {
    return defaultFileSystem(self)->xCurrentTime(defaultFileSystem(self), now);
}
int vfsGetLastError(sqlite3_vfs* self, int size, char* out) {
    return defaultFileSystem(self)->xGetLastError(defaultFileSystem(self), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* self, sqlite3_int64* now) {
    return defaultFileSystem(self)->xCurrentTimeInt64(defaultFileSystem(self), now);
}

sqlite3_vfs memoryFileSystem = {
    2,
    static_cast<int>(sizeof(MemoryFile)),
    1024,
    nullptr,
    "memvfs",
    nullptr,
    vfsOpen,
    vfsDelete,
    vfsAccess,
    vfsFullPathname,
    vfsDlOpen,
    vfsDlError,
    vfsDlSym,
    vfsDlClose,
    vfsRandomness,
    vfsSleep,
    vfsCurrentTime,
    vfsGetLastError,
    vfsCurrentTimeInt64,
    nullptr,
    nullptr,
    nullptr,
};

std::mutex registrationMutex;
bool registered = false;

int registerFileSystem() {
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (registered) return SQLITE_OK;
    memoryFileSystem.pAppData = sqlite3_vfs_find(nullptr);
    memoryFileSystem.szOsFile = static_cast<int>(sizeof(MemoryFile));
    const int result = sqlite3_vfs_register(&memoryFileSystem, 0);
    if (result == SQLITE_OK) registered = true;
    return result;
}

}  // namespace

int openMemoryDatabase(MemoryBuffer& buffer, sqlite3** connection) {
    const int registration = registerFileSystem();
    if (registration != SQLITE_OK) return registration;
    const std::uint64_t ticket = issueTicket(buffer);
    const int result = sqlite3_open_v2(hexName(ticket).c_str(), connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       "memvfs");
    // A ticket SQLite did not redeem (the open failed before reaching the file) must not outlive the call.
    redeemTicket(ticket);
    return result;
}
