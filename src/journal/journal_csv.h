#pragma once
// A run's rows as the file operators open in spreadsheet programs: UTF-8 with a byte-order
// mark, ";" between fields, CRLF after every record, the operator's words for outcomes.

#include <string>

#include "journal/journal_records.h"

namespace vemora {

// The byte-order mark and the header record.
std::string journalCsvHead();

// Appends one row's record.
void appendJournalCsvRow(std::string& out, const journalRow& row);

// "журнал_загрузка_Тверь_ул Ленина_2026-12-18_0930.csv": what the run was, where and when;
// characters a file name cannot hold become "_".
std::string journalFileName(const journalRun& run);

// The Content-Disposition value: an ASCII name ("journal_12.csv") for old readers and the
// run's own name in UTF-8, percent-encoded.
std::string journalContentDisposition(const journalRun& run);

}  // namespace vemora
