#ifndef ZEB_SETTINGSD_DATABASE_CHECKS_H
#define ZEB_SETTINGSD_DATABASE_CHECKS_H

#include <string>

#include "sqlite_connection.h"

namespace zeb::settingsd {

// What the daemon makes sure of before it writes a single byte to a database
// file. Each check throws StoreError with a message that names the file, says
// what is wrong and what to do about it; none of them changes an existing file.

// The directory part of `path`: "." for a bare name, "/" for a file in the root.
std::string DirectoryOf(const std::string& path);

// Where the database really is: symlinks resolved (SQLite keeps the -wal and
// -shm files beside the file a link points to), and for a file not made yet,
// its directory resolved. As given when neither exists.
std::string ResolvedDatabasePath(const std::string& database_path);

// The directory of `database_path` exists and the daemon may create files in
// it (SQLite keeps the -wal and -shm files beside the database). A missing
// directory and one the daemon may not write are told apart.
void CheckDatabaseDirectory(const std::string& database_path);

// The database file can be written, or is created now, empty and private
// (0600: settings may hold private data; SQLite gives the -wal and -shm files
// the mode of the database). A file the daemon cannot write is refused rather
// than served read-only: a client cannot tell a setSetting that failed from one
// that succeeded, so every write it made would seem to succeed and be lost.
// Returns true when the file was created.
bool PrepareDatabaseFile(const std::string& database_path);

// Removes a database that PrepareDatabaseFile made, with the -wal, -shm and
// -journal files SQLite made beside it: a start that is refused leaves no file
// it created. Only for a file this process made and has closed.
void RemoveMadeDatabase(const std::string& database_path);

// Refuses a database whose layout version is newer than `known_layout`, that
// is not an SQLite database, or that fails SQLite's quick_check. Returns the
// layout version.
int VerifyDatabase(SqliteConnection& db, int known_layout);

// VerifyDatabase on a read-only view of the file that changes none of its
// bytes nor those of its -wal and -shm files: not even a WAL replay, which a
// read-only connection otherwise makes through the -shm file. Returns false,
// having checked nothing, when a rollback journal beside the database must
// first be played back; the caller then verifies through its writer before
// writing anything itself.
bool VerifyDatabaseUntouched(const std::string& database_path, int known_layout);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_DATABASE_CHECKS_H
