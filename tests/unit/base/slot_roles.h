// The slots an installation step uses, with the request bit and the layout
// row of the same partition; shared by the platform tests.
#pragma once
#include <iterator>

#include "base/layout_rows.h"
#include "base/platform.h"
#include "base/request.h"

struct SlotRole {
    uint32_t bit;
    unsigned slot;
    unsigned row;
    bool slave; // reached also through a slave row that has a size
};

constexpr SlotRole kSlotRoles[] = {
    {UPDATE_TYPE_UBOOT, PLATFORM_SLOT_UBOOT, PLATFORM_ROW_UBOOT, false},
    {UPDATE_TYPE_CONFIG, PLATFORM_SLOT_CONFIG, PLATFORM_ROW_CONFIG, false},
    {UPDATE_TYPE_KERNEL, PLATFORM_SLOT_KERNEL, PLATFORM_ROW_KERNEL, false},
    {UPDATE_TYPE_PROGRAM, PLATFORM_SLOT_PROGRAM, PLATFORM_ROW_PROGRAM, false},
    {UPDATE_TYPE_ACTIVEX, PLATFORM_SLOT_ACTIVEX, PLATFORM_ROW_ACTIVEX, false},
    {UPDATE_TYPE_SLAVE_UBOOT, PLATFORM_SLOT_SLAVE_UBOOT, PLATFORM_ROW_SLAVE_UBOOT, true},
    {UPDATE_TYPE_SLAVE_KERNEL, PLATFORM_SLOT_SLAVE_KERNEL, PLATFORM_ROW_SLAVE_KERNEL, true},
    {UPDATE_TYPE_SLAVE_PROGRAM, PLATFORM_SLOT_SLAVE_PROGRAM, PLATFORM_ROW_SLAVE_PROGRAM, true},
    {UPDATE_TYPE_TVCONFIG, PLATFORM_SLOT_TVCONFIG, PLATFORM_ROW_TVCONFIG, false},
};

// Every role slot here, and no other, has its row in the layout table the
// writer and the installation read.
static_assert(std::size(kSlotRoles) == std::size(PLATFORM_SLOT_ROWS));
static_assert([] {
    for (const SlotRole& r : kSlotRoles) {
        bool found = false;
        for (const PlatformSlotRow& sr : PLATFORM_SLOT_ROWS) found = found || (sr.slot == r.slot && sr.row == r.row);
        if (!found) return false;
    }
    return true;
}());

// Whether an installation step of platform p can reach the slot.
inline bool Reachable(const PlatformProfile& p, const PartitionLayout& l, const SlotRole& r)
{
    return (p.imageMask & r.bit) != 0 || (r.slave && l.rows[r.row].size != 0);
}
