// Reading a world out of the save slots the page wrote before worlds had
// databases: slot files "ID.json" in the saves folder.
//
// Two forms are read:
// - a world of the list: the index slot (JSON {"format":
//   "stonefold-world-index", "version": 1, "seed": N, "regions": [[rx, rz],
//   ...]}) and one slot per listed region, named INDEX.rRX_RZ;
// - the one world of earlier versions, slot "world": one slot of the
//   stored form of all its cells.
// Each region slot and the one-slot world hold JSON {"format":
// "stonefold-world", "version": 1, "cells": N, "data": base64 of N records
// of 13 bytes}; the one-slot world may also name its "seed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "world_file.h"

struct SlotWorld {
    std::optional<std::uint32_t> seed;  // as the slots name it
    Regions regions;
    std::int64_t cells = 0;
    std::int64_t left_out = 0;  // cells of a one-slot world beyond the stored reach
};

// The world whose index (or one-slot world) is the slot `slot` in
// saves_dir, or why it cannot be read: a slot missing or unreadable, not of
// a known format, or damaged (named). Cells with a block id of block_limit
// or more make it unreadable too.
std::variant<SlotWorld, std::string> read_slot_world(const std::string& saves_dir, const std::string& slot, unsigned block_limit = 256);

// Answers why a slot id cannot name a slot file, as sfSave refuses it.
std::optional<std::string> check_slot_name(const std::string& slot);
