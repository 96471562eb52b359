# SQLite compiled into the programs from its amalgamation (sqlite3.c and sqlite3.h in
# VORREL_SQLITE_AMALGAMATION), for a system without Debian's libsqlite3-dev: the
# Windows build, whose scripts/build-windows makes the amalgamation from Debian's own
# sqlite3 source package. It is compiled with the options that Debian compiles that
# version's libsqlite3 with, so that both write the same files: those of its CFLAGS,
# which scripts/build-windows writes to debian-options.txt beside the amalgamation,
# and those that its configure line adds (--enable-fts4, --enable-fts5, and the math
# functions that configure enables by default).
set(VORREL_SQLITE_OPTIONS_FILE ${VORREL_SQLITE_AMALGAMATION}/debian-options.txt)
if(NOT EXISTS ${VORREL_SQLITE_OPTIONS_FILE})
  message(FATAL_ERROR "${VORREL_SQLITE_OPTIONS_FILE} is missing: scripts/build-windows "
                      "writes it beside the amalgamation")
endif()
file(STRINGS ${VORREL_SQLITE_OPTIONS_FILE} VORREL_SQLITE_DEBIAN_OPTIONS)
enable_language(C)
add_library(vorrel_sqlite3 STATIC ${VORREL_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(vorrel_sqlite3 SYSTEM PUBLIC ${VORREL_SQLITE_AMALGAMATION})
target_compile_definitions(vorrel_sqlite3 PRIVATE ${VORREL_SQLITE_DEBIAN_OPTIONS}
  SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_MATH_FUNCTIONS)
# SQLite's own code, not ours: its warnings are not this project's.
target_compile_options(vorrel_sqlite3 PRIVATE -w -O2 -fno-strict-aliasing)
add_library(SQLite::SQLite3 ALIAS vorrel_sqlite3)
