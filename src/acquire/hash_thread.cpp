/*
 * Feeds a hasher from a second thread through a ring of fixed-size slots, so that the caller waits
 * only while all slots are handed over. Take and Spoil fill the slot behind those handed over, and
 * Run empties them from m_head in the same order. The mutex guards m_head, m_handed and m_done;
 * the filling state is the caller's alone, so calls must not overlap. Without a thread, the hasher
 * is called directly.
 */
#include "acquire/hash_thread.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/owners.h"
#include "package/package_hashes.h"

HashingThread::HashingThread(UpdatePackageHasher* hasher) : m_hasher(hasher)
{
    if (!UPDATE_TryAlloc([&] { m_ring.resize(kSlots * kSlotSize); })) return;
    for (size_t i = 0; i < kSlots; ++i) m_slots[i].data = m_ring.data() + i * kSlotSize;
    try {
        m_thread = std::thread(&HashingThread::Run, this);
    } catch (const std::system_error&) {
        // Swapping with an empty vector releases the ring's memory, which clear() would keep.
        std::vector<unsigned char>().swap(m_ring);
    }
}

HashingThread::~HashingThread()
{
    Finish();
}

HashingThread::Slot& HashingThread::Filling()
{
    if (!m_filling) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The slot being hashed still counts in m_handed, so it cannot be refilled under the
        // thread.
        m_free.wait(lock, [&] { return m_handed < kSlots; });
        // The slot after those handed over; the thread's taking one off the
        // front does not move it.
        m_fill = (m_head + m_handed) % kSlots;
        m_filling = true;
        Slot& s = m_slots[m_fill];
        s.len = 0;
        s.spoil = false;
    }
    return m_slots[m_fill];
}

void HashingThread::HandOver()
{
    if (!m_filling) return;
    m_filling = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_handed;
    }
    m_ready.notify_one();
}

void HashingThread::Take(uint64_t offset, const unsigned char* data, size_t len)
{
    if (!threaded()) {
        m_hasher->Take(offset, data, len);
        return;
    }
    // A piece of no bytes moves nothing: what comes next shows any restart or
    // gap, and the file's length is checked against the bytes hashed.
    while (len > 0) {
        Slot& s = Filling();
        // A slot holds one unbroken run: after 100 bytes from offset 0, a piece at 100 is
        // appended, but one at 0 needs a new slot.
        if (s.len > 0 && (s.spoil || s.len == kSlotSize || s.offset + s.len != offset)) {
            HandOver();
            continue;
        }
        if (s.len == 0) s.offset = offset;
        size_t n = std::min(len, kSlotSize - s.len);
        memcpy(s.data + s.len, data, n);
        s.len += n;
        offset += n;
        data += n;
        len -= n;
    }
}

void HashingThread::Spoil()
{
    if (!threaded()) {
        m_hasher->Spoil();
        return;
    }
    // Bytes taken earlier go ahead in their own slot, keeping the order of calls.
    if (m_filling && m_slots[m_fill].len > 0) HandOver();
    Filling().spoil = true;
    HandOver();
}

void HashingThread::Finish()
{
    if (!threaded()) return;
    HandOver();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_ready.notify_one();
    m_thread.join();
}

void HashingThread::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [&] { return m_handed > 0 || m_done; });
        // Reached with m_done set, but only once every slot handed over has been hashed.
        if (m_handed == 0) return;
        Slot& s = m_slots[m_head];
        lock.unlock();
        if (s.spoil) {
            m_hasher->Spoil();
        } else {
            m_hasher->Take(s.offset, s.data, s.len);
        }
        lock.lock();
        m_head = (m_head + 1) % kSlots;
        --m_handed;
        m_free.notify_one();
    }
}
