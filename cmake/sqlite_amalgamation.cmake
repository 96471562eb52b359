# SQLite compiled into the programs from its amalgamation (sqlite3.c and sqlite3.h in
# VORREL_SQLITE_AMALGAMATION), for a system without Debian's libsqlite3-dev: the
# Windows build, whose scripts/build-windows makes the amalgamation from Debian's own
# sqlite3 source package. The options are those Debian builds its libsqlite3 with, so
# that both write the same files.
enable_language(C)
add_library(vorrel_sqlite3 STATIC ${VORREL_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(vorrel_sqlite3 SYSTEM PUBLIC ${VORREL_SQLITE_AMALGAMATION})
target_compile_definitions(vorrel_sqlite3 PRIVATE
  SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1 SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ALLOW_ROWID_IN_VIEW
  SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 SQLITE_ENABLE_LOAD_EXTENSION SQLITE_ENABLE_JSON1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS3_TOKENIZER=1
  SQLITE_USE_URI=1 SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_SESSION SQLITE_ENABLE_STMTVTAB SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_ENABLE_MATH_FUNCTIONS)
# SQLite's own code, not ours: its warnings are not this project's.
target_compile_options(vorrel_sqlite3 PRIVATE -w -O2 -fno-strict-aliasing)
add_library(SQLite::SQLite3 ALIAS vorrel_sqlite3)
