// The index checker: reads an index file and reports every way in which it
// breaks the tree's invariants, as lines a sysop can read. It reads through the
// DOS services layer, opening the file read-only with deny-none sharing, and
// takes the key length and order from the file's own header.
//
// Checked: the header (16 bytes, a sane key length and order, the end-of-file
// field equal to the file size and of the form 16 + i * S); every node of the
// tree reached once, at its own offset, with child offsets of the form
// 16 + i * S inside the file; keys ascending within a node and between the
// bounds its parents set; every node but the root holding N to 2N entries, the
// root 1 to 2N; all leaves at one depth, at most H - 1 levels; the free chain
// (valid offsets, no cycle, no node also in the tree).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Fault lines, empty when the index is sound. height_factor bounds the depth
// the engine can walk (H - 1 levels).
std::vector<std::string> IndexCheck(const std::string& name, int16_t height_factor = 9);
