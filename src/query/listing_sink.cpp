/*
 * Passes buffered CSV text to the sink and empties the buffer each time.
 */
#include "query/listing_sink.h"

namespace vemora {

void writeIfFull(CsvSink& sink, std::string& out) {
  if (out.size() >= kCsvWriteChunk) {
    sink.write(out);
    out.clear();
  }
}

void finishCsv(CsvSink& sink, std::string& out) {
  bool ok = sink.write(out);
  out.clear();
  // end() stands first so that it runs even after a failed write.
  ok = sink.end() && ok;
  if (!ok) sink.failAfterOutput("write: connection lost");
}

void failCsv(CsvSink& sink, std::string& out, std::string_view message) {
  sink.write(out);
  out.clear();
  sink.failAfterOutput(message);
}

}  // namespace vemora
