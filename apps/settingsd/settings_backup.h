#ifndef ZEB_SETTINGSD_SETTINGS_BACKUP_H
#define ZEB_SETTINGSD_SETTINGS_BACKUP_H

#include <string>

namespace zeb::settingsd {

// Copies the database at `source` into the new file `destination` through
// SQLite's online backup: one read transaction, so the copy is one consistent
// snapshot (every write committed before it began, nothing of a write after),
// taken while a daemon goes on serving and writing the database. `source` is
// only read, and no daemon lock is taken.
//
// The copy is a single self-contained file (rollback-journal mode, no -wal),
// 0600, that passed integrity_check before it got its name: it is written
// under a temporary name beside `destination` and linked into place only when
// complete, so a failed or interrupted backup never leaves a partial file
// under that name. An existing `destination` is refused, never replaced.
//
// Returns a line for the log (what was copied). Throws StoreError.
std::string BackUpDatabase(const std::string& source, const std::string& destination);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_BACKUP_H
