#pragma once
// The pushes' side of the journal of ERP writes: the record of a push run, and a row's result
// as the journal keeps it. A run's recorder stops the run once the journal cannot take a row:
// nothing is written into the ERP unrecorded after that.
// Locking: the recorder is shared by the workers of one page; its failure is kept under its
// own mutex, the journal serialises the writes.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "erp/address_writer.h"
#include "erp/erp_rows.h"
#include "journal/write_journal.h"

namespace vemora {

// Where a push writes and with what, for its run record; names from the first row of the scope.
journalRun pushRunRecord(runKind kind, const std::string& erpURL, const pushSelection& selection,
                         const std::string& regionFile, const erpRow& firstRow, const pushOptions& options);

// The row as the journal keeps it; nullopt for a row that wrote nothing (cancelled before any
// write). A cancelled row that had created directory objects is kept as skipped, uncounted.
struct journalEntry {
  journalRow row;
  bool counted = true;
};
std::optional<journalEntry> journalEntryOf(const erpRow& row, const rowResult& result);

class pushRunRecorder {
 public:
  pushRunRecorder(WriteJournal& journal, long long runID) : journal_(journal), runID_(runID) {}

  // Records the row; false (and the run's failure set) when the journal could not take it.
  bool record(const erpRow& row, const rowResult& result);
  // Why the journal stopped the run, when it did.
  std::optional<std::string> failure() const;
  bool failed() const { return failed_.load(); }

 private:
  WriteJournal& journal_;
  long long runID_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  std::string failure_;  // guarded by mu_
};

}  // namespace vemora
