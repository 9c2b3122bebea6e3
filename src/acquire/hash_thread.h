// The package's hashes taken beside the download: the write callback copies
// each piece it has written into a bounded ring and returns, and a second
// thread feeds the ring to the hasher in the order the pieces came, so that
// on a device with two cores the SHA-256 and the CRC no longer hold up the
// receiving. The hasher sees the same offsets and bytes as when it was fed
// in the callback itself (a restart from 0, a gap and a spoil keep their
// meaning). Where the ring or the thread cannot be had, each piece is hashed
// in the callback, as before.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class UpdatePackageHasher;

class HashingThread {
public:
    // Pieces of up to kSlotSize bytes, kSlots of them in the ring.
    static constexpr size_t kSlotSize = 256 * 1024;
    static constexpr size_t kSlots = 8;

    explicit HashingThread(UpdatePackageHasher* hasher);
    ~HashingThread(); // Finish()
    HashingThread(const HashingThread&) = delete;
    HashingThread& operator=(const HashingThread&) = delete;

    // From the one writing thread: the bytes at file offset offset, copied;
    // waits while the ring is full.
    void Take(uint64_t offset, const unsigned char* data, size_t len);
    // The result is spoiled from here on (until a restart from offset 0).
    void Spoil();
    // Every piece handed over has reached the hasher, and the thread has
    // ended; the hasher is the caller's again.
    void Finish();
    // Whether the hashing runs in a thread of its own (for tests).
    bool threaded() const { return m_thread.joinable(); }

private:
    struct Slot {
        uint64_t offset = 0;
        size_t len = 0;
        bool spoil = false;
        unsigned char* data = nullptr;
    };
    void Run();
    // The slot being filled; waits for one while every slot is handed over.
    Slot& Filling();
    // Hands the slot being filled over to the thread.
    void HandOver();

    UpdatePackageHasher* m_hasher;
    std::vector<unsigned char> m_ring;
    Slot m_slots[kSlots];
    std::mutex m_mutex;
    std::condition_variable m_ready; // a slot handed over, or the end
    std::condition_variable m_free;  // a slot hashed
    size_t m_head = 0;               // the oldest slot handed over
    size_t m_handed = 0;             // slots handed over and not yet hashed
    // The writer's alone: whether it holds a slot, and which.
    bool m_filling = false;
    size_t m_fill = 0;
    bool m_done = false;
    std::thread m_thread;
};
