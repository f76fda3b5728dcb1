// The library file's schema: the steps that bring a file to the current version, and the
// check that a file is a library this program may use.
#include <iterator>
#include <string>

#include "library/library.h"
#include "library/library_internal.h"

namespace marlowen {
namespace {

// The schema steps: MIGRATIONS[v] brings a version-v file to version v + 1. Version 0 is
// an empty database.
constexpr const char* MIGRATIONS[] = {
    R"sql(
CREATE TABLE pictures (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  confirmation BLOB NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  png_bytes INTEGER NOT NULL,
  prompt TEXT NOT NULL,
  tab TEXT NOT NULL,
  round INTEGER NOT NULL,
  source_url TEXT NOT NULL,
  saved_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  state INTEGER NOT NULL,
  change_seq INTEGER NOT NULL
);
CREATE INDEX pictures_by_change ON pictures(change_seq);
CREATE INDEX pictures_pending ON pictures(id) WHERE state != 0;
CREATE INDEX pictures_entries ON pictures(id, fingerprint, width, height, png_bytes);
PRAGMA application_id = 1296848718;
PRAGMA user_version = 1;
)sql",
};
static_assert(std::size(MIGRATIONS) == LIBRARY_SCHEMA_VERSION);
static_assert(LIBRARY_APPLICATION_ID == 1296848718);

}  // namespace

void PictureLibrary::check_is_library() {
  // The reads are of one moment: another program may be creating the library meanwhile,
  // and its id, version and tables must not be seen half made.
  in_read_transaction(db_, "读取图库文件", [&] { check_is_library_now(); });
}

void PictureLibrary::check_is_library_now() {
  const std::string file = file_path().string();
  int64_t application_id = 0;
  try {
    application_id = db_.query_int("PRAGMA application_id", "读取图库文件");
  } catch (const LibraryError&) {
    if (sqlite3_errcode(db_.get()) == SQLITE_NOTADB) {
      throw LibraryError("不是 Marlowen 图库文件：" + file);
    }
    throw;
  }
  const int64_t version = db_.query_int("PRAGMA user_version", "读取图库文件");
  if (application_id == LIBRARY_APPLICATION_ID) {
    if (version <= LIBRARY_SCHEMA_VERSION) return;
    throw LibraryError("图库文件由更新版本的 Marlowen 写成（格式版本 " + std::to_string(version) +
                       "，本程序最高支持 " + std::to_string(LIBRARY_SCHEMA_VERSION) +
                       "），未作改动：" + file);
  }
  const int64_t tables = db_.query_int("SELECT count(*) FROM sqlite_schema", "读取图库文件");
  if (application_id != 0 || version != 0 || tables != 0) {
    throw LibraryError("不是 Marlowen 图库文件：" + file);
  }
}

void PictureLibrary::migrate() {
  if (db_.query_int("PRAGMA user_version", "读取图库版本") == LIBRARY_SCHEMA_VERSION) return;
  WriteTransaction transaction = begin_write();
  // Another program may have migrated the file since the check above.
  for (int64_t version = db_.query_int("PRAGMA user_version", "读取图库版本");
       version < LIBRARY_SCHEMA_VERSION; ++version) {
    db_.exec(MIGRATIONS[version], "升级图库格式");
  }
  transaction.commit();
}

}  // namespace marlowen
