#pragma once
// A cheap look for damage in an open SQLite database, past what opening it
// reads (the file header and the schema on page 1). Every b-tree of the
// schema is followed from its root: each interior page is read in tree
// order and checked (sqlite/tree_page.hpp), with the child pages it names,
// so that all leaves are known; then the file is read once from start to
// end in large reads and every leaf is checked there. Overflow and free
// pages, and what the cells hold, are left to SQLite, which reports them
// when a statement reads them.
//
// Cost: the interior pages (a few per thousand pages) in random order,
// then one sequential read of the file; no cell is decoded. PRAGMA
// quick_check decodes every cell and reads the pages in tree order, which
// costs many times more.
//
// Blocking. Uses the connection, which the caller lets no other thread use
// meanwhile; takes and ends a read transaction of its own, so that no other
// connection changes the file during the reads (call it outside a
// transaction).

#include "error.hpp"

struct sqlite3;

namespace drive_core::sqlite {

// Errors: kind DamagedDatabase naming the first damaged page found (or from
// SQLite itself); Sqlite or Io when the file cannot be read.
Result<void> check_tree_pages(sqlite3* db);

}  // namespace drive_core::sqlite
