// Whether two paths hold equal contents, as the file manager's contents comparison answers it: the same file is
// equal to itself; otherwise both must be of one type and regular files must match in size and bytes, links in
// their target text and folders in their entry names and, entry by entry, in contents. Links are never followed;
// devices, FIFOs and sockets are equal only to themselves.
//
// Linux model: the trees are walked by descriptors (openat with O_NOFOLLOW), so a path swapped during the walk is
// not followed out of the tree. Files are read with O_NONBLOCK, so no FIFO blocks the caller.
//
// Thread rules: any thread; no state.
#pragma once

#include <string>

namespace platform {

struct ContentsCompareLimits {
  int maxDepth = 64;  // deeper trees compare unequal
};

bool ContentsEqualAtPaths(const std::string& first, const std::string& second,
                          const ContentsCompareLimits& limits = ContentsCompareLimits());

}  // namespace platform
