// The slots an installation step uses, with the request bit and the layout
// row of the same partition; shared by the platform tests.
#pragma once
#include "base/platform.h"
#include "base/request.h"

struct SlotRole {
    uint32_t bit;
    unsigned slot;
    unsigned row;
    bool slave; // reached also through a slave row that has a size
};

constexpr SlotRole kSlotRoles[] = {
    {UPDATE_TYPE_UBOOT, 1, 1, false},         {UPDATE_TYPE_CONFIG, 3, 3, false},
    {UPDATE_TYPE_KERNEL, 4, 4, false},        {UPDATE_TYPE_PROGRAM, 5, 5, false},
    {UPDATE_TYPE_ACTIVEX, 6, 6, false},       {UPDATE_TYPE_SLAVE_UBOOT, 10, 9, true},
    {UPDATE_TYPE_SLAVE_KERNEL, 11, 10, true}, {UPDATE_TYPE_SLAVE_PROGRAM, 12, 11, true},
    {UPDATE_TYPE_TVCONFIG, 13, 16, false},
};

// Whether an installation step of platform p can reach the slot.
inline bool Reachable(const PlatformProfile& p, const PartitionLayout& l, const SlotRole& r)
{
    return (p.imageMask & r.bit) != 0 || (r.slave && l.rows[r.row].size != 0);
}
