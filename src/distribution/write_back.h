#pragma once
// Starting the write-back of a file's freshly written pages while more data arrives, so the
// sync before the rename of a large download finds little left to do.

#include <cstdint>

namespace vemora {

// Asks the system to start writing [offset, offset + length) of the open file to disk
// without waiting for it. Where the system offers no such call this does nothing.
void startWriteBack(int fd, std::int64_t offset, std::int64_t length);

}  // namespace vemora
