/*
 * Reads an index file through a read-only handle and returns what is wrong with it as lines of
 * text. One state object goes through the whole check: the header gives it the key length, order
 * and node size, on which the later offset arithmetic rests. The tree is then walked from the
 * root, each parent handing its children the key range they must keep to, and the nodes reached
 * are recorded. The free chain is followed next, and last the file is scanned for nodes neither
 * pass met, so the passes must run in this order.
 */
#include "indexcheck.h"

#include <cstring>
#include <optional>
#include <unordered_set>

#include "coding.h"
#include "dosserv.h"
#include "index.h"

namespace {

constexpr size_t kMostFaults = 1000;  // a file of random bytes must not flood the sysop
constexpr int kDeepestWalk = 64;      // far past any real tree; bounds the recursion

struct Checker {
  DosHandle handle = kNoHandle;
  uint64_t file_size = 0;
  int key_length = 0;
  int order = 0;
  uint64_t node_size = 0;
  int entry_size = 0;
  int deepest_allowed = 0;  // H - 1
  // Stays -1 until the walk meets its first leaf, whose depth the later leaves are measured
  // against.
  int leaf_depth = -1;
  bool reported_too_deep = false;
  // Filled by Visit before a node is read, so a node that cannot be read still counts as in the
  // tree and is not reported as lost too.
  std::unordered_set<uint32_t> in_tree;
  std::vector<std::string> faults;
};

// The call after the thousandth fault adds the closing line, which brings the size to 1001; from
// then on neither branch applies and the list stops growing.
void Fault(Checker& c, const std::string& line) {
  if (c.faults.size() < kMostFaults) {
    c.faults.push_back(line);
  } else if (c.faults.size() == kMostFaults) {
    c.faults.push_back("more faults not shown");
  }
}

template <typename Number>
std::string Num(Number value) {
  return std::to_string(value);
}

// A node offset names a whole node of the form 16 + i * S inside the file.
bool NodeOffsetIsValid(const Checker& c, uint32_t offset) {
  // The first test keeps the subtraction from going below zero. With 100-byte nodes in a file of
  // 216 bytes, offsets 16 and 116 pass, while 216 fails because its node would end at 316.
  return offset >= kIndexHeaderSize && (offset - kIndexHeaderSize) % c.node_size == 0 &&
         offset + c.node_size <= c.file_size;
}

bool ReadNode(const Checker& c, uint32_t offset, std::vector<uint8_t>& node) {
  node.resize(c.node_size);
  uint32_t got = 0;
  uint32_t size = static_cast<uint32_t>(c.node_size);
  // A short read counts as a failure, so callers never look at a node that is only partly filled.
  return DosReadAt(c.handle, offset, node.data(), size, got) == kDosOk && got == size;
}

// Reads the node at offset for the walk named by where: a fault when it cannot
// be read (false: the walk stops there) or its own-offset field disagrees.
bool ReadNodeChecked(Checker& c, uint32_t offset, const std::string& where,
                     std::vector<uint8_t>& node) {
  if (!ReadNode(c, offset, node)) {
    Fault(c, where + "cannot be read");
    return false;
  }
  uint32_t own = DecodeFixed32(node.data() + kNodeOwnOffset);
  // A wrong own-offset field is only noted: the node was found by its parent's or predecessor's
  // link, and its contents are still worth checking.
  if (own != offset) Fault(c, where + "its own-offset field says " + Num(own));
  return true;
}

// The slot must be below 2 * order, since the node buffer has room for just that many entries.
const uint8_t* EntryAt(const Checker& c, const std::vector<uint8_t>& node, int slot) {
  // In size_t: a header's key length and order may be anything up to 65535.
  return node.data() + kNodeEntriesOffset +
         static_cast<size_t>(slot) * static_cast<size_t>(c.entry_size);
}

uint32_t RightChildAt(const Checker& c, const std::vector<uint8_t>& node, int slot) {
  return DecodeFixed32(EntryAt(c, node, slot) + EntryRightChildOffset(c.key_length));
}

// Bytes outside printable ASCII become '?', so two different keys can look alike in a fault line.
std::string KeyText(const Checker& c, const uint8_t* key) {
  std::string text;
  for (int i = 0; i < c.key_length; ++i) {
    uint8_t b = key[i];
    text += b >= 32 && b < 127 ? static_cast<char>(b) : '?';
  }
  return "\"" + text + "\"";
}

using Bound = std::optional<std::vector<uint8_t>>;

// Bytes compare as unsigned values over the full key length, so 0x80 sorts after 0x7F.
int CompareKey(const Checker& c, const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, static_cast<size_t>(c.key_length));
}

// The entries' own order and the bounds set by the parents.
void CheckKeys(Checker& c, uint32_t offset, const std::vector<uint8_t>& node, int count,
               const Bound& lower, const Bound& upper) {
  std::string where = "node " + Num(offset) + ": ";
  for (int i = 0; i < count; ++i) {
    const uint8_t* key = EntryAt(c, node, i);
    // Equal neighbours are a fault as well: keys must rise strictly.
    if (i > 0 && CompareKey(c, EntryAt(c, node, i - 1), key) >= 0) {
      Fault(c,
            where + "key " + Num(i) + " " + KeyText(c, key) + " does not follow key " + Num(i - 1));
    }
    // Both bounds are exclusive, because a key held in a parent is not repeated below it. An empty
    // bound leaves that side open, as at the root.
    if ((lower && CompareKey(c, key, lower->data()) <= 0) ||
        (upper && CompareKey(c, key, upper->data()) >= 0)) {
      Fault(c, where + "key " + Num(i) + " " + KeyText(c, key) +
                   " lies outside the range its parent gives");
    }
  }
}

// Declared ahead because Visit and CheckChildren call each other.
void Visit(Checker& c, uint32_t offset, uint32_t parent, int depth, const Bound& lower,
           const Bound& upper);

// Leaves at one depth; children of an inner node all present.
void CheckChildren(Checker& c, uint32_t offset, const std::vector<uint8_t>& node, int count,
                   int depth, const Bound& lower, const Bound& upper) {
  uint32_t leftmost = DecodeFixed32(node.data() + kNodeLeftmostOffset);
  int present = leftmost != 0 ? 1 : 0;
  for (int i = 0; i < count; ++i) present += RightChildAt(c, node, i) != 0 ? 1 : 0;
  // A node without any child offset is taken as a leaf.
  if (present == 0) {
    if (c.leaf_depth < 0) c.leaf_depth = depth;
    if (depth != c.leaf_depth) {
      Fault(c, "node " + Num(offset) + ": a leaf at depth " + Num(depth) + ", other leaves at " +
                   Num(c.leaf_depth));
    }
    return;
  }
  // An inner node with 3 entries needs 4 children, the leftmost and one to the right of each
  // entry. When some are missing, those present are still visited.
  if (present != count + 1) {
    Fault(c, "node " + Num(offset) + ": some child offsets are 0 in an inner node");
  }
  // The index -1 stands for the leftmost child. With entries D and M, the leftmost child gets the
  // range from lower to D, the next D to M, and the last M to upper.
  for (int i = -1; i < count; ++i) {
    uint32_t child = i < 0 ? leftmost : RightChildAt(c, node, i);
    if (child == 0) continue;
    Bound low =
        i < 0
            ? lower
            : Bound(std::vector<uint8_t>(EntryAt(c, node, i), EntryAt(c, node, i) + c.key_length));
    Bound high = i + 1 < count ? Bound(std::vector<uint8_t>(EntryAt(c, node, i + 1),
                                                            EntryAt(c, node, i + 1) + c.key_length))
                               : upper;
    Visit(c, child, offset, depth + 1, low, high);
  }
}

void Visit(Checker& c, uint32_t offset, uint32_t parent, int depth, const Bound& lower,
           const Bound& upper) {
  std::string where = "node " + Num(offset) + ": ";
  // Parent 0 can stand for the root's missing parent, because offset 0 is the header and no node
  // starts there.
  std::string from = parent == 0 ? " (the root)" : " (a child of node " + Num(parent) + ")";
  if (!NodeOffsetIsValid(c, offset)) {
    Fault(c, where + "not a node offset inside the file" + from);
    return;
  }
  // A node already recorded is not entered again, which ends the walk on a cycle and keeps a
  // shared subtree from being checked twice.
  if (!c.in_tree.insert(offset).second) {
    Fault(c, where + "reached a second time" + from);
    return;
  }
  // The root has depth 1. The flag limits this to one line, as otherwise each node below the limit
  // would repeat it.
  if (depth > c.deepest_allowed && !c.reported_too_deep) {
    c.reported_too_deep = true;
    Fault(c, where + "the tree is deeper than " + Num(c.deepest_allowed) + " levels");
  }
  if (depth > kDeepestWalk) return;
  std::vector<uint8_t> node;
  if (!ReadNodeChecked(c, offset, where, node)) return;
  int count = DecodeFixed16(node.data() + kNodeCountOffset);
  if (count > 2 * c.order) {
    Fault(c, where + Num(count) + " entries, more than " + Num(2 * c.order));
    // Cutting the count down keeps the entry reads below inside the node buffer: with order 20, a
    // count of 99 is reported and then treated as 40.
    count = 2 * c.order;
  }
  if (parent == 0 && count == 0) Fault(c, where + "the root holds no entries");
  // The root alone may hold fewer than order entries; it only has to hold one.
  if (parent != 0 && count < c.order) {
    Fault(c, where + Num(count) + " entries, fewer than " + Num(c.order));
  }
  CheckKeys(c, offset, node, count, lower, upper);
  CheckChildren(c, offset, node, count, depth, lower, upper);
}

void CheckFreeChain(Checker& c, uint32_t head, std::unordered_set<uint32_t>& free_nodes) {
  uint32_t offset = head;
  while (offset != 0) {
    std::string where = "free node " + Num(offset) + ": ";
    if (!NodeOffsetIsValid(c, offset)) {
      Fault(c, where + "not a node offset inside the file");
      return;
    }
    // Recording each node before following its link bounds the loop: a chain that returns to an
    // earlier node stops here.
    if (!free_nodes.insert(offset).second) {
      Fault(c, where + "the free chain runs in a cycle");
      return;
    }
    if (c.in_tree.count(offset) != 0) Fault(c, where + "also in the tree");
    std::vector<uint8_t> node;
    // The next link is lost with an unreadable node, so the rest of the chain may also show up as
    // lost nodes.
    if (!ReadNodeChecked(c, offset, where, node)) return;
    offset = DecodeFixed32(node.data() + kNodeNextFreeOffset);
  }
}

// Every node of the file is in the tree or on the free chain.
void CheckNoLostNodes(Checker& c, const std::unordered_set<uint32_t>& free_nodes) {
  // The position is 64 bits wide so that adding the node size cannot wrap near 4 GB. A partial
  // node at the end is left to the size check in CheckHeader.
  for (uint64_t at = kIndexHeaderSize; at + c.node_size <= c.file_size; at += c.node_size) {
    uint32_t offset = static_cast<uint32_t>(at);
    if (c.in_tree.count(offset) == 0 && free_nodes.count(offset) == 0) {
      Fault(c, "node " + Num(offset) + ": neither in the tree nor on the free chain");
    }
  }
}

// The header's own fields; false when the nodes cannot be looked at at all.
bool CheckHeader(Checker& c, const uint8_t* header) {
  uint32_t end_of_file = DecodeFixed32(header + kHeaderEndOfFileOffset);
  c.key_length = DecodeFixed16(header + kHeaderKeyLengthOffset);
  c.order = DecodeFixed16(header + kHeaderOrderOffset);
  // Without these two values there is no node size, so this is the one header fault that ends the
  // check.
  if (c.key_length == 0 || c.order == 0) {
    Fault(c, "header: key length " + Num(c.key_length) + " and order " + Num(c.order) +
                 " describe no index");
    return false;
  }
  c.entry_size = IndexEntrySize(c.key_length);
  // Worked out in 64 bits: a key length and order of 65535 give over 8 * 10^9 bytes, more than 32
  // bits hold.
  c.node_size = kIndexNodeFixedSize +
                2 * static_cast<uint64_t>(c.order) * static_cast<uint64_t>(c.entry_size);
  // A wrong end of file does not stop the check, since the node offsets are tested against the
  // real file size.
  if (end_of_file != c.file_size) {
    Fault(c, "header: end of file " + Num(end_of_file) + ", but the file is " + Num(c.file_size) +
                 " bytes");
  }
  if (end_of_file < kIndexHeaderSize || (end_of_file - kIndexHeaderSize) % c.node_size != 0) {
    Fault(c, "header: end of file " + Num(end_of_file) + " is not 16 + i * " + Num(c.node_size));
  }
  // The subtraction cannot go below zero: CheckOpenIndex has already turned away a file shorter
  // than the header.
  if ((c.file_size - kIndexHeaderSize) % c.node_size != 0) {
    Fault(c, "file size " + Num(c.file_size) + " is not 16 + i * " + Num(c.node_size));
  }
  return true;
}

void CheckOpenIndex(Checker& c) {
  int64_t size = 0;
  uint8_t header[kIndexHeaderSize];
  uint32_t got = 0;
  if (DosFileSize(c.handle, size) != kDosOk ||
      DosReadAt(c.handle, 0, header, kIndexHeaderSize, got) != kDosOk) {
    Fault(c, "header: cannot be read");
    return;
  }
  c.file_size = static_cast<uint64_t>(size);
  if (got < kIndexHeaderSize) {
    Fault(c, "file is " + Num(c.file_size) + " bytes, shorter than the 16-byte header");
    return;
  }
  if (!CheckHeader(c, header)) return;
  uint32_t root = DecodeFixed32(header + kHeaderRootOffset);
  // A root of 0 is an empty tree; every node in the file must then be on the free chain.
  if (root != 0) Visit(c, root, 0, 1, std::nullopt, std::nullopt);
  std::unordered_set<uint32_t> free_nodes;
  CheckFreeChain(c, DecodeFixed32(header + kHeaderFreeChainOffset), free_nodes);
  CheckNoLostNodes(c, free_nodes);
}

}  // namespace

// An empty result means no faults were found, and a failed open is returned as a fault line. The
// function takes no lock, so changes made by a writer during the walk can appear as faults.
std::vector<std::string> IndexCheck(const std::string& name, int16_t height_factor) {
  Checker c;
  c.deepest_allowed = height_factor - 1;
  int16_t major = 0;
  int16_t minor = 0;
  DosVersion(major, minor);
  // Sharing modes exist from DOS 3 on; there the index is opened so that other programs can go on
  // reading and writing it.
  DosShare share = major >= 3 ? DosShare::kDenyNone : DosShare::kCompat;
  int16_t error = DosOpen(name, DosAccess::kRead, share, c.handle);
  if (error != kDosOk) {
    Fault(c, "cannot open " + HostName(name) + ": " + DosErrorName(error));
    return c.faults;
  }
  DosEnableMappedReads(c.handle);
  CheckOpenIndex(c);
  DosClose(c.handle);
  return c.faults;
}
