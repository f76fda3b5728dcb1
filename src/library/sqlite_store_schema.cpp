// A folder's own library file's schema: the steps that bring a file to the current
// version, and the check that a file is a library this program may use.
#include <sqlite3.h>

#include <iterator>
#include <string>

#include "library/sqlite_store.h"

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
    // The prompts' index: every substring of three characters and more, Chinese
    // included, found without reading each row. The triggers keep it in step with every
    // write of a program of this version; an older program refuses the file.
    R"sql(
CREATE VIRTUAL TABLE pictures_prompts USING fts5(
  prompt, content = 'pictures', content_rowid = 'id', tokenize = 'trigram case_sensitive 1'
);
INSERT INTO pictures_prompts (pictures_prompts) VALUES ('rebuild');
CREATE TRIGGER pictures_prompts_insert AFTER INSERT ON pictures BEGIN
  INSERT INTO pictures_prompts (rowid, prompt) VALUES (new.id, new.prompt);
END;
CREATE TRIGGER pictures_prompts_delete AFTER DELETE ON pictures BEGIN
  INSERT INTO pictures_prompts (pictures_prompts, rowid, prompt)
    VALUES ('delete', old.id, old.prompt);
END;
CREATE TRIGGER pictures_prompts_update AFTER UPDATE OF prompt ON pictures BEGIN
  INSERT INTO pictures_prompts (pictures_prompts, rowid, prompt)
    VALUES ('delete', old.id, old.prompt);
  INSERT INTO pictures_prompts (rowid, prompt) VALUES (new.id, new.prompt);
END;
CREATE INDEX pictures_by_saved_at ON pictures(saved_at);
PRAGMA user_version = 2;
)sql",
};
static_assert(std::size(MIGRATIONS) == LIBRARY_FILE_SCHEMA_VERSION);
static_assert(LIBRARY_APPLICATION_ID == 1296848718);

}  // namespace

void SqliteStore::check_is_library() {
  const std::string file = name();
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
    if (version <= LIBRARY_FILE_SCHEMA_VERSION) return;
    throw LibraryError("图库文件由更新版本的 Marlowen 写成（格式版本 " + std::to_string(version) +
                       "，本程序最高支持 " + std::to_string(LIBRARY_FILE_SCHEMA_VERSION) +
                       "），未作改动：" + file);
  }
  const int64_t tables = db_.query_int("SELECT count(*) FROM sqlite_schema", "读取图库文件");
  if (application_id != 0 || version != 0 || tables != 0) {
    throw LibraryError("不是 Marlowen 图库文件：" + file);
  }
}

void SqliteStore::migrate() {
  if (db_.query_int("PRAGMA user_version", "读取图库版本") == LIBRARY_FILE_SCHEMA_VERSION) return;
  begin_write();
  try {
    // Another program may have migrated the file since the check above.
    for (int64_t version = db_.query_int("PRAGMA user_version", "读取图库版本");
         version < LIBRARY_FILE_SCHEMA_VERSION; ++version) {
      db_.exec(MIGRATIONS[version], "升级图库格式");
    }
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

}  // namespace marlowen
