#pragma once
// Where the CSV file of an address listing goes. A listing either refuses (an error before
// any output: that error is the whole answer) or begins the file with its head and then writes
// it; an error after that can only follow the bytes already written.
// One sink per request, used by the thread that serves it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemora {

// What the receiver learns before the rows.
struct CsvHead {
  std::string_view version;        // the layout, for the file's name; "" for the simple export
  std::vector<std::string> place;  // what the file holds, for its name (listing_cells.h)
  size_t rows = 0;                 // the rows the file holds
  size_t sameAddress = 0;          // rows left out: they read the same as a row of another house
  size_t incomplete = 0;           // rows left out: no settlement or no house number
};

// An error before any output; `status` counts as HTTP statuses do.
struct ListingFailure {
  int status = 500;
  std::string message;
};

class CsvSink {
 public:
  virtual ~CsvSink() = default;

  virtual void refuse(const ListingFailure& failure) = 0;
  virtual void begin(const CsvHead& head) = 0;
  // false once the receiver can no longer be reached.
  virtual bool write(std::string_view bytes) = 0;
  // What was written goes out now, not when a piece is full.
  virtual bool flush() = 0;
  // After the last write: false when the file did not reach the receiver whole.
  virtual bool end() = 0;
  virtual void failAfterOutput(std::string_view message) = 0;
};

// Output is handed to the sink in pieces of about this size.
inline constexpr size_t kCsvWriteChunk = 60 * 1024;

// Hands `out` to the sink once it holds a full piece.
void writeIfFull(CsvSink& sink, std::string& out);

// The rest of `out` goes out and the file ends; a connection that failed on the way is
// noticed here, and the error is appended (it cannot reach the receiver any more).
void finishCsv(CsvSink& sink, std::string& out);

// The rest of `out` goes out, then the error that cut the file short.
void failCsv(CsvSink& sink, std::string& out, std::string_view message);

}  // namespace vemora
