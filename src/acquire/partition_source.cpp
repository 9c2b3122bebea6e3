#include "acquire/partition_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>

#include <mtd/mtd-user.h>

bool UpdatePartitionSource::Open(const char* device, uint64_t limit, std::string* why)
{
    m_fd.reset(open(device, O_RDONLY | O_CLOEXEC));
    if (!m_fd) {
        *why = std::string("cannot open ") + device + ": " + strerror(errno);
        return false;
    }
    m_limit = limit;
    struct stat st {};
    if (fstat(m_fd.get(), &st) != 0) {
        *why = std::string("cannot stat ") + device + ": " + strerror(errno);
        return false;
    }
    mtd_info_user info{};
    // A UBI volume is a character device too, but no MTD one: read plainly.
    if (!S_ISCHR(st.st_mode) || ioctl(m_fd.get(), MEMGETINFO, &info) != 0) return true;
    m_size = info.size;
    if (info.erasesize == 0) return true;
    loff_t first = 0;
    if (ioctl(m_fd.get(), MEMGETBADBLOCK, &first) < 0) {
        // NOR has no bad blocks. A NAND that cannot tell them is one no
        // writer could have written in a known order.
        if (errno == EOPNOTSUPP && info.type != MTD_NANDFLASH) return true;
        *why = std::string("no bad-block query on ") + device + ": " + strerror(errno);
        return false;
    }
    m_eraseSize = info.erasesize;
    return true;
}

bool UpdatePartitionSource::SkipBadBlocks()
{
    while (m_eraseSize != 0 && m_pos % m_eraseSize == 0 && m_pos < m_size) {
        loff_t at = static_cast<loff_t>(m_pos);
        int r = ioctl(m_fd.get(), MEMGETBADBLOCK, &at);
        if (r < 0) {
            m_why = std::string("bad-block query failed: ") + strerror(errno);
            return false;
        }
        if (r == 0) break;
        ++m_badBlocks;
        m_pos += m_eraseSize;
    }
    return true;
}

ssize_t UpdatePartitionSource::Read(unsigned char* buf, size_t len)
{
    if (!m_fd) return -1;
    if (m_delivered >= m_limit || len == 0) return 0;
    if (!SkipBadBlocks()) return -1;
    if (m_size != 0 && m_pos >= m_size) return 0;
    uint64_t want = std::min<uint64_t>(len, m_limit - m_delivered);
    // One erase block at a time, so that the next block's state is asked
    // before its bytes are taken.
    if (m_eraseSize != 0) want = std::min<uint64_t>(want, m_eraseSize - m_pos % m_eraseSize);
    if (m_size != 0) want = std::min<uint64_t>(want, m_size - m_pos);
    ssize_t n;
    do {
        n = pread(m_fd.get(), buf, static_cast<size_t>(want), static_cast<off_t>(m_pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        m_why = std::string("read failed at ") + std::to_string(m_pos) + ": " + strerror(errno);
        return -1;
    }
    m_pos += static_cast<uint64_t>(n);
    m_delivered += static_cast<uint64_t>(n);
    return n;
}
